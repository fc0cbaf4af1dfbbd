// Bodies of service socket frames into both message readers, and the frame
// header and encoding: a body that encodes must announce its own length.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "vpn/ipc.hpp"

namespace ipc = velk_lib::vpn::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velk_fuzz::as_text(data, size);
  if (auto request = ipc::request_from_json_text(text)) (void)ipc::to_json_text(*request);
  if (auto response = ipc::response_from_json_text(text)) (void)ipc::debug_string(*response);
  if (size >= ipc::kFrameHeaderLen) {
    std::array<std::uint8_t, ipc::kFrameHeaderLen> header{};
    std::copy_n(data, header.size(), header.begin());
    (void)ipc::decode_frame_length(header);
  }
  if (auto frame = ipc::encode_frame(text)) {
    std::array<std::uint8_t, ipc::kFrameHeaderLen> header{};
    std::copy_n(frame->begin(), header.size(), header.begin());
    if (ipc::decode_frame_length(header) != size || frame->substr(header.size()) != text) std::abort();
  }
  return 0;
}
