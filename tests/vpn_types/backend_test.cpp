// The connect time-out rule and the holder of the engine front.
#include "vpn/vpn_backend.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using velk_lib::vpn::clamp_connect_timeout;

TEST(ClampConnectTimeout, Table) {
  struct Case {
    std::uint64_t in;
    std::int64_t out;
  };
  const Case cases[] = {{0, 10},   {9, 10},   {10, 10}, {11, 11},
                        {60, 60},  {299, 299}, {300, 300}, {301, 300},
                        {std::numeric_limits<std::uint64_t>::max(), 300},
                        // Would be negative if compared as signed.
                        {std::uint64_t{1} << 63, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_connect_timeout(c.in).count(), c.out) << "input " << c.in;
  }
}

} // namespace
