/*
 * Checks the signature verifier from two sides: with signatures made in the test by throwaway
 * keys, and with files written by the real minisign program. A signature file has four lines: an
 * untrusted comment, the Base64 signature, a trusted comment and a Base64 global signature. The
 * helpers read or replace one of them by an index that starts at 0, so most bad cases are a good
 * file with a single change. Each such case shows one part that verify must not let through, and
 * the public key is parsed once and shared by all rows.
 */
#include "apps/desktop/update/minisign.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "tests/desktop/update/signing.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/sandbox.hpp"

extern char** environ;

namespace ondrix::update {
namespace {

using testing::SigningKey;

// Every line comes out with a plain newline at its end. An index past the last line changes
// nothing.
std::string replace_line(const std::string& file, std::size_t index, const std::string& line) {
  std::istringstream in(file);
  std::string out, current;
  for (std::size_t i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

std::string line_of(const std::string& file, std::size_t index) {
  std::istringstream in(file);
  std::string current;
  for (std::size_t i = 0; std::getline(in, current); ++i)
    if (i == index) return current;
  // Reached when the file has fewer lines than asked for.
  return {};
}

// Flips one bit of the Base64 payload's byte `at` and encodes it again.
std::string altered_base64(const std::string& text, std::size_t at) {
  auto raw = decode_base64(text);
  std::string bytes = raw.value();
  // The exclusive or always changes the byte and keeps the length, so the text stays valid Base64
  // of the right size.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return testing::base64(bytes);
}

TEST(Minisign, SignatureTable) {
  const SigningKey key = SigningKey::make();
  const SigningKey other = SigningKey::make();
  auto parsed = parse_public_key(key.public_key_file());
  ASSERT_TRUE(parsed) << parsed.error();
  const std::string data = "#!/bin/sh\necho installer\n" + std::string(4096, 'x');
  // "ED" signs a hash of the data and "Ed" the data itself; the verifier has to accept both.
  const std::string good_prehashed = key.sign(data, "ED");
  const std::string good_plain = key.sign(data, "Ed");
  std::string other_id = good_prehashed;  // the same signature under another key id
  {
    auto raw = decode_base64(line_of(good_prehashed, 1)).value();
    // The decoded line is 2 bytes of algorithm, 8 of key id and 64 of signature, so this swaps the
    // id alone.
    raw.replace(2, 8, std::string(reinterpret_cast<const char*>(other.id.data()), 8));
    other_id = replace_line(good_prehashed, 1, testing::base64(raw));
  }
  std::string altered_data = data;
  // The two script lines take 25 bytes, so byte 100 is one of the x's. The length stays the same
  // and only the content differs.
  altered_data[100] = 'y';

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    bool ok;
  };
  // Byte 40 of the signature line lies behind the 10 bytes of algorithm and id, so the signature
  // itself is hit. The 64 bytes of the global signature encode to 88 characters ending in two "=",
  // and cutting at 86 removes just these. To drop the last line, the search for a newline starts
  // before the final one, at size - 2. The global signature covers the trusted comment, so a
  // changed comment fails although the data's own signature still fits.
  const std::vector<Case> cases = {
      {"good ED (prehashed)", data, good_prehashed, true},
      {"good Ed (plain)", data, good_plain, true},
      {"CRLF line ends", data, [&] {
         std::string s;
         for (char c : good_prehashed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(), true},
      {"an altered byte, ED", altered_data, good_prehashed, false},
      {"an altered byte, Ed", altered_data, good_plain, false},
      {"one byte more", data + "z", good_plain, false},
      {"signed by another key", data, other.sign(data), false},
      {"another key id", data, other_id, false},
      {"altered trusted comment", data,
       replace_line(good_prehashed, 2, line_of(good_prehashed, 2) + "x"), false},
      {"altered global signature", data, replace_line(good_prehashed, 3, altered_base64(line_of(good_prehashed, 3), 5)),
       false},
      {"altered signature bytes", data, replace_line(good_prehashed, 1, altered_base64(line_of(good_prehashed, 1), 40)),
       false},
      {"bad Base64 in the signature", data, replace_line(good_prehashed, 1, "RUQ*not base64*"), false},
      {"bad Base64 in the global signature", data, replace_line(good_prehashed, 3, "%%%%"), false},
      {"Base64 without padding", data, replace_line(good_prehashed, 3, line_of(good_prehashed, 3).substr(0, 86)),
       false},
      {"missing global signature line", data, good_prehashed.substr(0, good_prehashed.rfind('\n', good_prehashed.size() - 2) + 1),
       false},
      {"missing trusted comment line", data,
       line_of(good_prehashed, 0) + "\n" + line_of(good_prehashed, 1) + "\n" + line_of(good_prehashed, 3) + "\n", false},
      {"missing untrusted comment", data,
       line_of(good_prehashed, 1) + "\n" + line_of(good_prehashed, 2) + "\n" + line_of(good_prehashed, 3) + "\n", false},
      {"another algorithm", data, [&] {
         auto raw = decode_base64(line_of(good_prehashed, 1)).value();
         // The algorithm becomes "EX", which is neither of the two known forms; the id and
         // signature stay as they were.
         raw[1] = 'X';
         return replace_line(good_prehashed, 1, testing::base64(raw));
       }(), false},
      {"empty", data, "", false},
  };
  for (const Case& c : cases) {
    auto result = verify(c.data, c.signature, *parsed);
    EXPECT_EQ(result.ok(), c.ok) << c.name << (result.ok() ? "" : ": " + result.error());
  }
}

TEST(Minisign, PublicKeyTable) {
  const SigningKey key = SigningKey::make();
  const std::string good = key.public_key_file();
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A decoded key is 42 bytes: 2 of algorithm, 8 of id and 32 of key. "Ed12345678" stops after the
  // id, and "Ex" with 40 more bytes has the right length but not the right algorithm.
  const std::vector<Case> cases = {
      {"key file", good, true},
      {"no untrusted comment", line_of(good, 1) + "\n", false},
      {"bad Base64", "untrusted comment: x\nRW*\n", false},
      {"short key", "untrusted comment: x\n" + testing::base64("Ed12345678") + "\n", false},
      {"another algorithm", "untrusted comment: x\n" + testing::base64("Ex" + std::string(40, 'k')) + "\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_public_key(c.text).ok(), c.ok) << c.name;
  auto parsed = parse_public_key(good);
  ASSERT_TRUE(parsed);
  // Shows that the id and the key were cut at the right places, not merely that the file was
  // accepted.
  EXPECT_EQ(0, std::memcmp(parsed->key_id.data(), key.id.data(), 8));
  EXPECT_EQ(0, std::memcmp(parsed->key.data(), key.pk.data(), 32));
}

// Finds the program through PATH. Its input is empty, so a question ends at once instead of
// blocking the test; its output is dropped, but errors stay visible. Gives -1 when it did not
// start or died by a signal.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args = ondrix::testing::c_strings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real signing program's files read by our verifier, both forms.
TEST(Minisign, SignaturesOfTheMinisignProgram) {
  testing::Sandbox box;
  const auto pub = box.path() / "key.pub", sec = box.path() / "key.sec", file = box.path() / "installer.run";
  // -W makes a key without a password, so the signing calls below need no input.
  ASSERT_EQ(0, run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}))
      << "the minisign program is needed (scripts/packages.txt)";
  { std::ofstream(file, std::ios::binary) << "#!/bin/sh\nexit 0\n" << std::string(1000, '\0'); }
  ASSERT_EQ(0, run({"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", (box.path() / "hashed.sig").string()}));
  // -l asks for the older form, which signs the data itself; the call before it uses the hashed
  // form.
  ASSERT_EQ(0, run({"minisign", "-S", "-l", "-s", sec.string(), "-m", file.string(), "-x",
                    (box.path() / "legacy.sig").string()}));
  auto key = parse_public_key(read_file(pub));
  ASSERT_TRUE(key) << key.error();
  // Read back as bytes: the file holds 1000 zero bytes, so the verifier must go by the length and
  // not stop at a zero.
  const std::string data = read_file(file);
  for (const char* name : {"hashed.sig", "legacy.sig"}) {
    const std::string sig = read_file(box.path() / name);
    auto good = verify(data, sig, *key);
    EXPECT_TRUE(good) << name << ": " << (good ? "" : good.error());
    // One byte more must break both forms, which shows that the acceptance above depends on the
    // data.
    EXPECT_FALSE(verify(data + "!", sig, *key)) << name;
  }
  // Makes sure that the program really wrote two different forms; otherwise the loop above could
  // test the same one twice.
  EXPECT_EQ(decode_base64(line_of(read_file(box.path() / "hashed.sig"), 1)).value().substr(0, 2), "ED");
  EXPECT_EQ(decode_base64(line_of(read_file(box.path() / "legacy.sig"), 1)).value().substr(0, 2), "Ed");
}

}  // namespace
}  // namespace ondrix::update
