// The extractor program: its installation in the tools folder and the analysis of one
// video page into an ordered list of download choices.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/error.hpp"
#include "engine/i18n.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"
#include "runtime/process.hpp"

namespace ondrix::ytdlp {

class Error {
 public:
  enum class Kind : std::uint8_t { Install, Checksum, Other, Timeout, Playlist, Live };

  static Error install(std::string e) { return {Kind::Install, std::move(e)}; }
  // An installation that could not reach the release: shown with the texts a download's
  // network failure has.
  static Error install(engine::Error network) {
    Error out{Kind::Install, {}};
    out.network_ = std::move(network);
    return out;
  }
  static Error checksum() { return {Kind::Checksum, {}}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }
  static Error timeout() { return {Kind::Timeout, {}}; }
  static Error playlist() { return {Kind::Playlist, {}}; }
  static Error live() { return {Kind::Live, {}}; }

  Error() = default;
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // The network failure of an installation, when that was the cause.
  const std::optional<engine::Error>& network() const noexcept { return network_; }

  // The display text in the current interface language.
  std::string text() const;
  // The same text as its key and values.
  i18n::Message message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_ = Kind::Other;
  std::string detail_;
  std::optional<engine::Error> network_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Choice {
  std::string id;
  std::string label;
  std::string detail;
  bool audio_only = false;
  std::string kind;  // "file", "hls" or "split"
  std::string url;   // for "split" the picture stream
  std::optional<std::string> audio_url;
  std::string ext;  // without the dot
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> size;
  Headers headers;
  bool available = false;

  json::Value to_value() const;
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct PageChoices {
  std::string title;
  std::vector<Choice> choices;

  json::Value to_value() const;
  friend bool operator==(const PageChoices&, const PageChoices&) = default;
};

struct Info;

// The name of the program file in the tools folder, and of its release asset.
inline constexpr std::string_view kProgramName = "yt-dlp";

// The limit of one run of the program: an analysis, or its self-update.
inline constexpr std::chrono::seconds kRunTimeLimit{120};

// The path of the extractor program in `tools_dir`, installed first when it is missing
// (or empty, or not executable), and asked to update itself when its file is more than a
// week old; the update runs as a task of its own on the caller's executor, killed at
// `update_limit`, and the call does not wait for it. An update that does not succeed is
// tried again a day after it started. Installations and self-updates of the process run
// one at a time: a caller that finds the program missing waits and uses what the one
// before it left; one that finds it usable never waits (while it is updated, the program
// is run as it is). The update works on a copy, swapped in at the first moment no run()
// holds the program; a run() that starts while the swap waits waits for it (use_program).
asio::awaitable<Result<std::filesystem::path, Error>> ensure_installed(
    std::shared_ptr<httpclient::Client> client, std::filesystem::path tools_dir,
    std::chrono::milliseconds update_limit = kRunTimeLimit);

// A command for `program` (a path, or a name looked up on PATH): started in the program's
// folder, standard input from the null device; the program and everything it started are
// killed when the run is dropped.
runtime::ProcessOptions command(const std::filesystem::path& program);

// `s` as one single-quoted word of the program's option files ("'" written as '"'"').
std::string quoted_option_text(std::string_view s);

// The command of one analysis: -J, the mode option ("--no-playlist" or
// "--flat-playlist"), no option file of the program's own (--ignore-config), the headers
// as options, the proxy for the page (resolve_proxy's answer), "--" and the page.
// Credential headers (Cookie, Authorization, Proxy-Authorization) never reach the command
// line: they are options read from standard input (--config-locations -).
runtime::ProcessOptions run_command(const std::filesystem::path& program, const std::string& page_url,
                                    const Headers& headers, std::string_view mode,
                                    std::optional<std::string> proxy);

// What a failed run says: the first standard-error line holding "ERROR", without its
// "ERROR:" prefixes, else "yt-dlp failed".
std::string error_line(std::string_view standard_error);

// Runs the extractor on one page and returns its standard output (exit code 0 only).
asio::awaitable<Result<std::string, Error>> run(std::filesystem::path program, std::string page_url,
                                                Headers headers, std::string mode,
                                                std::chrono::milliseconds time_limit = kRunTimeLimit);

// The download choices of one video document, in display order (at most one per height,
// a single file preferred to a split pair and that to an HLS stream, and at most one
// sound-only choice). A format with neither codec known is a picture stream of unknown
// content: a file over http(s), an HLS stream over m3u8. Playlists, live streams and
// pages without a usable format fail.
Result<PageChoices, Error> page_choices(const Info& info);

// Analyses one page (no playlist) within a time limit.
asio::awaitable<Result<PageChoices, Error>> probe(std::filesystem::path program, std::string page_url,
                                                  Headers headers,
                                                  std::chrono::milliseconds time_limit = kRunTimeLimit);

}  // namespace ondrix::ytdlp
