// Signatures of the minisign format, checked with libsodium's Ed25519.
//
// Public key file:  "untrusted comment: ..." line, then Base64 of "Ed" + key id (8 bytes)
//                   + public key (32 bytes).
// Signature file:   "untrusted comment: ..." line; Base64 of the algorithm ("Ed": the
//                   signature covers the bytes, "ED": it covers their BLAKE2b-512) + key
//                   id + signature (64 bytes); "trusted comment: <text>" line; Base64 of
//                   the global signature (64 bytes) over the signature and <text>.
// Anything else (another algorithm, a missing line, padding or characters Base64 does
// not allow, a wrong length) is refused; so is a key id other than the key's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ondrix::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Strict standard Base64 (with padding) into bytes.
Result<std::string, std::string> decode_base64(std::string_view text);

// The text of a public key file.
Result<PublicKey, std::string> parse_public_key(std::string_view file_text);

// Checks `data` against the text of a signature file; the trusted comment's text.
Result<std::string, std::string> verify(std::string_view data, std::string_view signature_file,
                                        const PublicKey& key);

// A field "<name>:<value>" of a trusted comment, whose fields are separated by tabs (as
// "timestamp:1700000000\tfile:a.run"): its value, or nothing when the name is absent or
// given twice.
std::optional<std::string_view> comment_field(std::string_view trusted, std::string_view name);

}  // namespace ondrix::update
