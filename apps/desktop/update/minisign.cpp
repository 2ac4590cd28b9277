/*
 * Reads minisign public key and signature files and checks data against them with libsodium. Both
 * parsers split their text with lines_of, check the comment prefixes by position and decode the
 * Base64 lines through decode_base64, so malformed text ends as an error before a byte offset is
 * used. verify needs a PublicKey from parse_public_key and checks two signatures in turn, first
 * the one over the data, then the one over the trusted comment. The comment it returns can then be
 * searched with comment_field.
 */
#include "apps/desktop/update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace ondrix::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); a last line without a line
// end counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The results are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b":
  // after the last line end nothing is left, so no empty third line appears.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool init_sodium() {
  // The static local makes the initialisation run once, even with several threads calling.
  // sodium_init returns 1 when the library was already initialised, hence the test for >= 0 rather
  // than == 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string, std::string> decode_base64(std::string_view text) {
  if (!init_sodium()) return Err{std::string("libsodium could not be initialised")};
  // Room for the largest result plus 3 spare bytes: 56 characters give 56 / 4 * 3 + 3 = 45, of
  // which a key line fills 42. The resize below cuts the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // libsodium may stop at a character it does not know and still report success when given `end`,
  // so `end` must also have reached the end of the text.
  if (text.empty() || text.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Err{std::string("invalid Base64")};
  out.resize(size);
  return out;
}

Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrusted))
    return Err{std::string("the public key is not a minisign public key file")};
  auto raw = decode_base64(lines[1]);
  if (!raw) return Err{"the public key: " + raw.error()};
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return Err{std::string("the public key is not an Ed25519 minisign key")};
  PublicKey key;
  // Offsets in the 42 decoded bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The
  // length test above keeps both copies inside the buffer.
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string, std::string> verify(std::string_view data, std::string_view signature_file,
                                        const PublicKey& key) {
  if (!init_sodium()) return Err{std::string("libsodium could not be initialised")};
  const auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return Err{std::string("the signature is not a minisign signature file")};
  auto sig = decode_base64(lines[1]);
  if (!sig) return Err{"the signature: " + sig.error()};
  if (sig->size() != 74) return Err{std::string("the signature has the wrong length")};
  const std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return Err{std::string("the signature's algorithm is not supported")};
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return Err{std::string("the signature was made with another key")};
  // Points into the buffer of `sig` (2 + 8 + 64 = 74 bytes), so `sig` must stay unchanged until
  // the check is done.
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool good = false;
  if (algorithm == "ED") {
    // BYTES_MAX is 64, the full BLAKE2b-512 length that an "ED" signature covers; a shorter digest
    // would match no such signature.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), key.key.data()) == 0;
  }
  if (!good) return Err{std::string("the signature does not match the file")};

  auto global = decode_base64(lines[3]);
  if (!global) return Err{"the global signature: " + global.error()};
  if (global->size() != crypto_sign_BYTES) return Err{std::string("the global signature has the wrong length")};
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // Rebuilds the text the global signature covers: the 64 raw signature bytes, without algorithm
  // and key id, then the comment without its prefix. This ties the comment to this one signature.
  std::string signed_text(sig->data() + 10, crypto_sign_BYTES);
  signed_text.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key.data()) != 0)
    return Err{std::string("the trusted comment does not match its signature")};
  return std::string(trusted);
}

std::optional<std::string_view> comment_field(std::string_view trusted, std::string_view name) {
  std::optional<std::string_view> found;
  for (;;) {
    const auto tab = trusted.find('\t');
    const std::string_view field = trusted.substr(0, tab);
    // The size test guards the index after it, and the colon must follow the name at once: "ver"
    // does not match "version:1". The value may itself hold colons.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      if (found) return std::nullopt;  // named twice: neither is taken
      found = field.substr(name.size() + 1);
    }
    if (tab == std::string_view::npos) return found;
    trusted.remove_prefix(tab + 1);
  }
}

}  // namespace ondrix::update
