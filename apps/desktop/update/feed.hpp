// The update feed: a JSON manifest of the newest release,
//   {"version": "0.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
// or with "url" and "signature" at the top instead of "platforms". "signature" is the
// Base64 of a minisign signature file. Versions are semantic versions compared by
// their precedence (build metadata ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/config/app_config.hpp"
#include "base/result.hpp"

namespace ondrix::update {

// A newer release, as the feed describes it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // always https
  std::string signature;  // the signature file's text
  bool operator==(const Release&) const = default;
};

// "linux-x86_64" on x86-64, "linux-<arch>" elsewhere.
std::string platform_key();

// Precedence of two versions: negative, 0 or positive.
int compare_versions(const main::SemVer& a, const main::SemVer& b);

// Reads a feed. No release when the feed's version is not above `current` or the feed
// has no entry for `platform`; an error for text that is not such a feed, a version
// that does not parse, an entry without url or signature, or a url that is not https.
Result<std::optional<Release>, std::string> read_feed(std::string_view text, const main::SemVer& current,
                                                      std::string_view platform);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace ondrix::update
