// Decryption of the tunnel configurations the backend delivers.
//
// The backend sends each configuration as Base64 of an AES-256-CBC
// ciphertext (PKCS#7 padding). Key and IV come from the signed-in user's
// name and password: the text user "_" password is repeated to 32 bytes for
// the key, and the IV is the key's first 16 bytes. That is the backend's
// payload format, so it is reproduced byte for byte here.
//
// A pure function: no state, no logging, no I/O; safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velk_lib::crypto::aes {

// The plain configuration text, or one of:
//   "base64: ..."              the payload (white space removed) is not
//                              canonical padded standard Base64
//   "aes decrypt: UnpadError"  empty or partial ciphertext, or bad padding
//                              (in practice: wrong user name or password)
//   "utf-8: ..."               the decrypted bytes are not UTF-8
std::expected<std::string, std::string> decrypt_vpn_config(std::string_view user_name,
                                                           std::string_view password,
                                                           std::string_view payload);

} // namespace velk_lib::crypto::aes
