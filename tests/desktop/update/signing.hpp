// Minisign keys and signatures made in the test with libsodium, to feed the verifier.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrix::testing {

// Padded standard Base64. sodium_base64_ENCODED_LEN counts the NUL, so 3 bytes ask for 5
// characters and the last one is dropped again below: 4 remain.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct SigningKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static SigningKey make() {
    // sodium_init gives 1 when an earlier key already initialised the library, so just a negative
    // result is a failure.
    if (sodium_init() < 0) std::abort();
    SigningKey k;
    // The id is random, not derived from the key. Key file and signature file carry the same 8
    // bytes, which is what pairs them.
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  // The second line encodes 2 + 8 + 32 = 42 bytes, which gives 56 characters without padding.
  std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
  }
  // What the build setting holds: the Base64 of the whole key file.
  std::string public_key_setting() const { return base64(public_key_file()); }

  std::string sign_raw(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }

  // A signature file: "ED" signs the BLAKE2b-512 of the data, "Ed" the data.
  std::string sign(std::string_view data, std::string_view algorithm = "ED",
                   std::string_view trusted = "timestamp:1700000000\tfile:ondrix.run") const {
    std::string signature;
    if (algorithm == "ED") {
      // The maximum size is 64 bytes, hence BLAKE2b-512, and no key is given.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      signature = sign_raw(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } else {
      // Any algorithm other than "ED" lands here and is still written into the file as given.
      signature = sign_raw(data);
    }
    std::string raw(algorithm);
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw += signature;
    // Covers the 64 signature bytes followed by the comment's text, without its "trusted comment:
    // " label or newline. Changing the comment alone therefore breaks this second signature.
    const std::string global = sign_raw(signature + std::string(trusted));
    return "untrusted comment: signature from minisign secret key\n" + base64(raw) + "\ntrusted comment: " +
           std::string(trusted) + "\n" + base64(global) + "\n";
  }
};

}  // namespace ondrix::testing
