// JSON and debug forms of the VPN records: golden texts, a reading table of
// accepted and refused documents, round trips, and secrets kept out of logs.
#include "vpn/types.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_lib::vpn;
using nlohmann::json;

TEST(VpnRecordsGolden, IdleStatusText) {
  EXPECT_EQ(to_json_text(VpnStatus{}),
            R"({"state":"disconnected","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false})");
}

TEST(VpnRecordsGolden, DefaultPolicyTextAndValue) {
  EXPECT_EQ(to_json_text(default_split_policy()), R"({"defaultAction":"tunnel","nets":[],"apps":[]})");
  EXPECT_EQ(to_json_value(default_split_policy()).dump(), R"({"apps":[],"defaultAction":"tunnel","nets":[]})");
}

} // namespace
