/*
 * Decides whether a feed offers a release newer than the running version, and turns its JSON into
 * a Release. read_feed validates the top-level fields, orders the versions through
 * compare_versions, and only for a newer one picks the platform's entry and checks its address and
 * signature encoding. Errors travel back as text in the Result, while an empty optional means
 * there is nothing to install. The functions keep no state between calls.
 */
#include "apps/desktop/update/feed.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "apps/desktop/update/minisign.hpp"
#include "base/json.hpp"
#include "httpclient/status.hpp"
#include "url/url.hpp"

namespace ondrix::update {

namespace {

// The parts are views into the caller's text, which must outlive them. Empty parts are kept, so
// "a..b" gives "a", "", "b" and valid_pre can refuse it; an empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool numeric(std::string_view s) {
  // The emptiness test is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Pre-release identifiers: alphanumerics and hyphens, numeric ones without leading zeros.
bool valid_pre(std::string_view pre) {
  if (pre.empty()) return true;
  for (std::string_view id : split_dots(pre)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    }
    // "0" and "0a" pass, "01" does not. compare_identifier relies on this when it ranks numbers by
    // their length.
    if (numeric(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger, so "9" ranks below "10" though it
    // sorts after it as text. Nothing is converted to an integer, so a long identifier cannot
    // overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<std::string, std::string> text_field(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Err{std::string("the update feed has no ") + key};
  if (!it->is_string()) return Err{std::string("the update feed's ") + key + " is not a text"};
  return it->get<std::string>();
}

// A missing key and a JSON null both give an empty optional; another type is an error, not an
// absent value.
Result<std::optional<std::string>, std::string> optional_text(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Err{std::string("the update feed's ") + key + " is not a text"};
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string platform_key() {
  struct utsname u {};
  // If uname fails the key is "linux-unknown", which still forms a usable lookup key.
  std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + arch;
}

int compare_versions(const main::SemVer& a, const main::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release part ranks above one with it: 1.0.0 is newer than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  const auto pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (int c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  }
  // When all shared identifiers are equal the longer list wins: "rc" is below "rc.1".
  return pa.size() == pb.size() ? 0 : pa.size() < pb.size() ? -1 : 1;
}

Result<std::optional<Release>, std::string> read_feed(std::string_view text, const main::SemVer& current,
                                                      std::string_view platform) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err{"the update feed is not JSON: " + parsed.error()};
  const json::Value& feed = *parsed;
  if (!feed.is_object()) return Err{std::string("the update feed is not a JSON object")};

  auto version_text = text_field(feed, "version");
  if (!version_text) return Err{version_text.error()};
  auto version = main::parse_semver(*version_text);
  if (!version || !valid_pre(version->pre)) return Err{"the update feed's version is invalid: " + *version_text};
  auto notes = optional_text(feed, "notes");
  if (!notes) return Err{notes.error()};
  auto pub_date = optional_text(feed, "pub_date");
  if (!pub_date) return Err{pub_date.error()};

  // An equal or older version ends here, before the address and signature are looked at, so faults
  // in those are reported only for a newer release.
  if (compare_versions(*version, current) <= 0) return std::optional<Release>{};

  // Points into `parsed`, which lives until the return. Without "platforms" the feed object itself
  // serves as the entry, and `platform` is not consulted.
  const json::Value* entry = &feed;
  if (const auto platforms = feed.find("platforms"); platforms != feed.end()) {
    if (!platforms->is_object()) return Err{std::string("the update feed's platforms is not an object")};
    const auto it = platforms->find(std::string(platform));
    if (it == platforms->end()) return std::optional<Release>{};
    if (!it->is_object()) return Err{"the update feed's entry " + std::string(platform) + " is not an object"};
    entry = &*it;
  }

  auto address = text_field(*entry, "url");
  if (!address) return Err{address.error()};
  auto signature = text_field(*entry, "signature");
  if (!signature) return Err{signature.error()};
  // The parsed form serves only for the checks; the release carries the address as the feed wrote
  // it.
  auto parsed_url = url::parse(*address);
  if (!parsed_url || parsed_url->scheme() != "https" || parsed_url->hostname().empty())
    return Err{"the update's address is not an https address: " + *address};
  auto signature_file = decode_base64(*signature);
  if (!signature_file) return Err{"the update's signature: " + signature_file.error()};

  Release release;
  release.version = std::move(version_text).value();
  release.notes = std::move(notes).value();
  release.pub_date = std::move(pub_date).value();
  release.url = std::move(address).value();
  release.signature = std::move(signature_file).value();
  return std::optional<Release>(std::move(release));
}

std::string status_text(int status) { return httpclient::status_text(status); }

}  // namespace ondrix::update
