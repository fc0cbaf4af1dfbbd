// Shared by the fuzz targets: the input as text, and quiet logging (a log
// line per input would be most of the work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velk_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void quiet() { spdlog::set_level(spdlog::level::off); }

} // namespace velk_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::quiet();
  return 0;
}
