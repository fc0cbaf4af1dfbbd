/*
 * Returns VELK_VERSION as a string view, which owns no characters.
 */
#include "util/version.hpp"

namespace velk_lib {

std::string_view version() { return VELK_VERSION; }

} // namespace velk_lib
