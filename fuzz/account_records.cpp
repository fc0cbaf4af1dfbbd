// Backend replies into the account record readers, and a read sign-in reply
// on into the page's login result.
#include "fuzz_support.hpp"
#include "models/login/login_result.hpp"
#include "models/records.hpp"

namespace models = velk_lib::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velk_fuzz::as_text(data, size);
  (void)models::read_record<models::SignUpResponse>(text);
  (void)models::read_record<models::CommonApiResponse>(text);
  (void)models::read_record<models::WgConfigResponse>(text);
  if (auto record = models::read_record<models::SignUpResponseData>(text)) {
    (void)models::to_json_text(*record);
    const auto result = models::build_login_result(*record, velk_lib::subscription::Clock::time_point{});
    (void)models::to_json_text(result);
  }
  return 0;
}
