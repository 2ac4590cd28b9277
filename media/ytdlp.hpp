// The extractor program: its installation in the tools folder and the analysis of one
// video page into an ordered list of download choices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"

namespace ondrix::ytdlp {

class Error {
 public:
  enum class Kind : std::uint8_t { Install, Checksum, Other, Timeout, Playlist, Live };

  static Error install(std::string e) { return {Kind::Install, std::move(e)}; }
  static Error checksum() { return {Kind::Checksum, {}}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }
  static Error timeout() { return {Kind::Timeout, {}}; }
  static Error playlist() { return {Kind::Playlist, {}}; }
  static Error live() { return {Kind::Live, {}}; }

  Error() = default;
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // The display text in the current interface language.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_ = Kind::Other;
  std::string detail_;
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

// The path of the extractor program in `tools_dir`, installed or updated when needed.
asio::awaitable<Result<std::filesystem::path, Error>> ensure_installed(std::shared_ptr<httpclient::Client> client,
                                                                       std::filesystem::path tools_dir);

// Analyses one page (no playlist) within a time limit.
asio::awaitable<Result<PageChoices, Error>> probe(std::filesystem::path program, std::string page_url,
                                                  Headers headers);

}  // namespace ondrix::ytdlp
