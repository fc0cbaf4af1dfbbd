// The product version both programs report.
#pragma once

#include <string_view>

namespace velk_lib {

std::string_view version();

} // namespace velk_lib
