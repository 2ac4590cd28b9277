// The "options" request: the qualities in which the media of a page can be downloaded.
// The choices come from what the extension detected on the page (direct files, HLS
// playlists inspected over HTTP); for a deep analysis, or when nothing usable was
// detected, from the extractor program's analysis of the page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/requests/request.hpp"
#include "base/json.hpp"
#include "httpclient/client.hpp"
#include "media/hls_playlist.hpp"
#include "media/ytdlp.hpp"
#include "runtime/asio.hpp"

namespace ondrix::options {

// A detected direct file: its address as id and url, "Audio only"/"Video" (with the size,
// at least 1 MiB, in the label) and "<ext> file" as detail.
ytdlp::Choice file_choice(const ipc::Detected& detected, ipc::HeaderList headers);

// The extension of a detected file: the address's last "."-piece (lower case) when it is
// shorter than 5 bytes, else the MIME type's subtype, else "mp4".
std::string file_extension(const ipc::Detected& detected);

// The one choice of a media playlist, none when it is encrypted or live.
std::vector<ytdlp::Choice> stream_choices(const std::string& url, const hls_download::MediaSummary& media,
                                          const ipc::HeaderList& headers);

// One choice per variant of the master playlist at `master_url`, the highest bandwidth
// first. Each has the master's `headers`, its credentials only where they may go from the
// master to the variant and its sound (manager::choice_headers).
std::vector<ytdlp::Choice> variant_choices(const std::string& master_url, const hls_download::MasterPlaylist& master,
                                           const ipc::HeaderList& headers);

// Duplicate addresses dropped (the first stays), pictures before sound, the taller first,
// then the extractor's final filter.
std::vector<ytdlp::Choice> finish_choices(std::vector<ytdlp::Choice> choices);

}  // namespace ondrix::options

namespace ondrix::ipc {

// The request's header context applied to one address: its page as Referer, its user
// agent and the cookie stored under the address's exact origin.
HeaderList media_headers(const OptionsRequest& request, std::string_view address);

// The extractor program, as the request uses it; tests put another in its place.
struct Extractor {
  using Program = Result<std::filesystem::path, ytdlp::Error>;
  using Analysis = Result<ytdlp::PageChoices, ytdlp::Error>;
  std::function<asio::awaitable<Program>(std::shared_ptr<httpclient::Client>, std::filesystem::path)>
      ensure_installed = [](std::shared_ptr<httpclient::Client> client, std::filesystem::path tools) {
        return ytdlp::ensure_installed(std::move(client), std::move(tools));
      };
  std::function<asio::awaitable<Analysis>(std::filesystem::path, std::string, ytdlp::Headers)> probe =
      [](std::filesystem::path program, std::string page, ytdlp::Headers headers) {
        return ytdlp::probe(std::move(program), std::move(page), std::move(headers));
      };
};

struct MediaTarget {
  std::shared_ptr<httpclient::Client> client;
  std::filesystem::path tools_dir;
  Extractor extractor;
};

// The reply object (without "config"): {"choices","deep","name","ok":true} or
// {"error","ok":false,"playlist"}. Never fails otherwise. The extractor's choices keep
// the page's credentials only where they may go (manager::choice_headers).
asio::awaitable<json::Value> media_options(MediaTarget target, OptionsRequest request);

}  // namespace ondrix::ipc
