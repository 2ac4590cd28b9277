/*
 * Builds the list of downloads that a page offers. media_options first goes through the items the
 * request carries: a file becomes one choice, a playlist is fetched and becomes one choice or one
 * per variant, and finish_choices removes repeats and sorts. When the request is deep, or no
 * choice came of this, the extractor is asked about the page address instead. Request headers are
 * made per address, so cookies follow the origin they are stored under. An item that fails is
 * passed over; the reply is an error when the page address is refused or no choice is left.
 */
#include "apps/desktop/browser/media_options.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "apps/desktop/manager/page_analysis.hpp"
#include "apps/desktop/requests/headers.hpp"
#include "engine/download.hpp"
#include "engine/i18n.hpp"
#include "httpclient/internal_address.hpp"
#include "media/hls_download.hpp"
#include "media/names.hpp"
#include "media/options.hpp"
#include "media/ytdlp_choices.hpp"
#include "runtime/runtime.hpp"
#include "url/url.hpp"

namespace ondrix::options {

namespace {

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string tr(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

bool is_audio_mime(const std::optional<std::string>& mime) {
  return mime && mime->size() >= 6 && mime->starts_with("audio/");
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Takes the text after the last dot of the address, query and fragment cut off, when it is under
// five characters: "/clip.WEBM?x=1" gives "webm". The length limit turns away tails that are no
// extension, such as "com/watch" after a host name. Then the MIME subtype is used ("video/mp4"
// gives "mp4"), and "mp4" when there is none.
std::string file_extension(const ipc::Detected& detected) {
  std::string_view path = detected.url;
  path = path.substr(0, path.find_first_of("?#"));
  if (const auto dot = path.rfind('.'); dot != std::string_view::npos) {
    std::string ext = lower_ascii(std::string(path.substr(dot + 1)));
    if (ext.size() < 5) return ext;
  }
  if (detected.mime) {
    const std::string_view mime = *detected.mime;
    if (const auto slash = mime.find('/'); slash != std::string_view::npos) {
      const std::string_view rest = mime.substr(slash + 1);
      return std::string(rest.substr(0, rest.find('/')));
    }
  }
  return "mp4";
}

ytdlp::Choice file_choice(const ipc::Detected& detected, ipc::HeaderList headers) {
  const bool audio = is_audio_mime(detected.mime);
  const std::string ext = file_extension(detected);
  ytdlp::Choice c;
  c.id = detected.url;
  c.label = tr(audio ? "q.audio" : "q.video");
  // Only the label is raised to 1 MiB, so that a small file does not show a smaller figure: at
  // 300,000 bytes the label shows 1 MiB while `size` below keeps 300,000.
  if (detected.size) c.label += std::string(kSeparator) + i18n::format_size(std::max(*detected.size, kMiB));
  c.detail = i18n::translate_args("q.file", {{"ext", ext}});
  c.audio_only = audio;
  c.kind = "file";
  c.url = detected.url;
  c.ext = ext;
  c.size = detected.size;
  c.headers = std::move(headers);
  c.available = true;
  return c;
}

std::vector<ytdlp::Choice> stream_choices(const std::string& url, const hls_download::MediaSummary& media,
                                          const ipc::HeaderList& headers) {
  // An encrypted or live stream offers no choice. The empty list is not an error: the caller goes
  // on to its other items and, if nothing else is found, to the extractor.
  if (media.encrypted || media.live) return {};
  ytdlp::Choice c;
  c.id = url;
  c.url = url;
  c.label = tr("q.single");
  // Rounded to the nearest minute: 89 seconds give 1, 90 give 2, and under 30 give 0.
  const auto minutes = static_cast<long long>(std::round(media.duration / 60.0));
  c.detail = tr("q.hls") + std::string(kSeparator) + i18n::translate_args("q.minutes", {{"n", minutes}});
  c.kind = "hls";
  c.ext = "mp4";
  c.headers = headers;
  c.available = true;
  return {std::move(c)};
}

// Makes one choice per variant, highest bandwidth first. A variant that is_unusual_codec picks out
// is offered as audio only and is left out of the count and the position that choose the video
// labels.
std::vector<ytdlp::Choice> variant_choices(const std::string& master_url, const hls_download::MasterPlaylist& master,
                                           const ipc::HeaderList& headers) {
  std::vector<const hls_download::Variant*> order;
  for (const auto& v : master.variants) order.push_back(&v);
  // The pointers refer into `master`, which must outlive the loop below. The stable sort keeps the
  // playlist's order among variants of equal bandwidth.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->bandwidth > b->bandwidth; });
  std::size_t video_count = 0;
  for (const auto* v : order) video_count += !is_unusual_codec(*v);

  std::vector<ytdlp::Choice> out;
  // Position among the video variants only, compared with video_count. Three of them without a
  // resolution are labelled best (0), middle with n = 1, and lightest (2); an audio variant
  // between them does not shift this.
  std::size_t i = 0;
  for (const auto* v : order) {
    // Picks the separate audio of the variant's group: the first default rendition with an
    // address, else the first one with an address. A rendition without an address cannot be
    // fetched apart, so when the group has no other the variant stays a plain "hls" choice.
    const hls_download::AudioRendition* rendition = nullptr;
    if (v->audio) {
      for (const auto& a : master.audio) {
        if (a.group != *v->audio || !a.uri) continue;
        if (rendition == nullptr) rendition = &a;
        if (a.is_default) {
          rendition = &a;
          break;
        }
      }
    }
    const bool audio_only = is_unusual_codec(*v);
    ytdlp::Choice c;
    if (audio_only) {
      c.label = tr("q.audio");
    } else if (v->resolution) {
      c.label = ytdlp::resolution_label(v->resolution->second);
    } else if (video_count == 1) {
      c.label = tr("q.single");
    } else if (i == 0) {
      c.label = tr("q.best");
    } else if (i + 1 == video_count) {
      c.label = tr("q.lightest");
    } else {
      c.label = i18n::translate_args("q.middle", {{"n", i}});
    }
    c.detail = tr("q.hls");
    if (v->resolution) {
      c.detail += std::string(kSeparator) + std::to_string(v->resolution->first) + "\u00d7" +
                  std::to_string(v->resolution->second);
    }
    if (v->bandwidth != 0) {
      // Bits per second to megabits: 2,500,000 becomes 2.5.
      c.detail += std::string(kSeparator) +
                  i18n::translate_args("unit.mbps", {{"v", i18n::format_decimal(static_cast<double>(v->bandwidth) / 1e6)}});
    }
    if (rendition != nullptr) c.detail += std::string(kSeparator) + tr("q.split");
    c.id = v->uri;
    c.url = v->uri;
    c.audio_only = audio_only;
    if (rendition != nullptr) {
      c.kind = "split";
      c.audio_url = rendition->uri;
    } else {
      c.kind = "hls";
    }
    c.ext = "mp4";
    if (v->resolution) c.height = v->resolution->second;
    c.headers = headers;  // the addresses are set: the credentials are judged against them
    c.headers = manager::choice_headers(c, master_url);
    c.available = true;
    out.push_back(std::move(c));
    if (!audio_only) ++i;
  }
  return out;
}

// Repeats go before the sort, so of two choices with the same address the one found first is kept,
// whatever its height. Video then comes before audio, and taller before smaller, with an unknown
// height as 0: audio, 720, unknown, 1080 becomes 1080, 720, unknown, audio. Equal entries stay in
// the order found.
std::vector<ytdlp::Choice> finish_choices(std::vector<ytdlp::Choice> choices) {
  std::vector<ytdlp::Choice> unique;
  for (auto& c : choices) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const ytdlp::Choice& u) { return u.url == c.url; });
    if (!seen) unique.push_back(std::move(c));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const ytdlp::Choice& a, const ytdlp::Choice& b) {
    if (a.audio_only != b.audio_only) return !a.audio_only;
    return a.height.value_or(0) > b.height.value_or(0);
  });
  return ytdlp::drop_drc_formats(std::move(unique));
}

}  // namespace ondrix::options

namespace ondrix::ipc {

// Cookies are looked up under the origin of `address`, not of the page, so a media host gets those
// stored for itself and not the page's. An address without an origin, or one with no entry, goes
// without cookies; the page is still passed on as the referrer.
HeaderList media_headers(const OptionsRequest& request, std::string_view address) {
  Capture c;
  c.url = std::string(address);
  c.referrer = request.page_url;
  c.user_agent = request.user_agent;
  if (auto o = origin(address)) {
    if (auto it = request.cookies.find(*o); it != request.cookies.end()) c.cookies = it->second;
  }
  return capture_headers(c);
}

namespace {

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Whether the page itself lies in the user's machine or networks: its host an internal
// IP literal, or "localhost". What a name resolves to is its owner's answer (one that may
// change between the lookup and the fetch), so no other name counts.
bool page_is_internal(const std::string& page_url) {
  auto page = url::parse(page_url);
  // A page address that cannot be parsed counts as external, which leaves the stricter connection
  // check in force.
  if (!page) return false;
  std::string host(page.value().hostname());
  if (host == "localhost" || host == "localhost.") return true;
  // An IPv6 literal stands in brackets in an address: "[::1]" becomes "::1" before it is tested as
  // an IP.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return httpclient::is_internal_address(host);
}

// A playlist of the page, read for its summary. The extension names the addresses, so a
// page out on the Internet may not have the program read the local network for it: each
// connection is checked as it is made, after the name's resolution.
asio::awaitable<std::optional<hls_download::PlaylistSummary>> inspect_playlist(httpclient::Client& client,
                                                                              const std::string& address,
                                                                              const HeaderList& headers,
                                                                              bool page_internal) {
  httpclient::Request request;
  request.url = address;
  request.headers = headers;
  // The flag is captured by value because the request, with this callback in it, is moved into the
  // client.
  request.allow_connect = [page_internal](const httpclient::ConnectAttempt& attempt) {
    return page_internal || !httpclient::reaches_internal(attempt);
  };
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::nullopt;
  httpclient::Response response = std::move(sent).value();
  const int status = response.head().status;
  if (status < 200 || status > 299) co_return std::nullopt;
  // An early exit when the server declares too large a body. The length may be absent or wrong, so
  // the loop below counts the bytes as well.
  if (const auto n = response.head().content_length; n && *n > hls_download::kMaxPlaylistBytes) co_return std::nullopt;
  std::string body;
  for (;;) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::nullopt;
    // An empty optional inside a successful result marks the end of the body; a failed read has
    // already returned.
    if (!*chunk) break;
    // Written as a subtraction so that no sum can overflow. It cannot go below zero either, as
    // `body` is never allowed past the cap: with 10 bytes left, a chunk of 10 is taken and one of
    // 11 ends the read.
    if ((*chunk)->size() > hls_download::kMaxPlaylistBytes - body.size()) co_return std::nullopt;
    body += **chunk;
  }
  // Up to the playlist cap of text and entries: parsed on the blocking pool, as a
  // download's playlist is, not on a runtime thread.
  co_return co_await runtime::run_blocking(
      download::blocking_pool(), [&]() -> std::optional<hls_download::PlaylistSummary> {
        // `body` and `address` are captured by reference. This holds because the coroutine waits
        // for the job to finish, which keeps its frame and the caller's request alive.
        auto parsed = hls_download::parse_playlist_text(body, address);
        if (!parsed.ok()) return std::nullopt;
        return hls_download::summarize(*parsed);
      });
}

}  // namespace

// Both parameters are taken by value, so the coroutine's frame owns them across its suspensions;
// the references into `request` used below depend on that.
asio::awaitable<json::Value> media_options(MediaTarget target, OptionsRequest request) {
  std::vector<ytdlp::Choice> choices;
  std::string name = request.title.value_or("");
  std::optional<std::string> error;
  bool playlist = false;

  if (!is_web_address(request.page_url)) {
    // Neither the playlists nor the extractor are given a page of another scheme.
    json::Value refused = json::Value::object();
    refused["error"] = i18n::translate(i18n::current_language(), "ipc.unsupportedUrl");
    refused["ok"] = false;
    refused["playlist"] = false;
    co_return refused;
  }

  // A deep request skips the detected items, which leaves `choices` empty and leads straight to
  // the extractor.
  if (!request.deep) {
    const bool page_internal = page_is_internal(request.page_url);
    for (const Detected& d : request.detected) {
      HeaderList headers = media_headers(request, d.url);
      if (d.kind == "file") {
        choices.push_back(options::file_choice(d, std::move(headers)));
      } else if (d.kind == "hls") {
        // Playlists are read one after another, so the choices enter the list in the order of the
        // detected items, which decides which repeat finish_choices keeps.
        auto summary = co_await inspect_playlist(*target.client, d.url, headers, page_internal);
        if (!summary) continue;  // an unreadable or refused playlist offers nothing
        std::vector<ytdlp::Choice> found;
        if (const auto* media = std::get_if<hls_download::MediaSummary>(&summary.value())) {
          found = options::stream_choices(d.url, *media, headers);
        } else {
          found = options::variant_choices(d.url, std::get<hls_download::MasterPlaylist>(summary.value()), headers);
        }
        for (auto& c : found) choices.push_back(std::move(c));
      }
    }
    choices = options::finish_choices(std::move(choices));
  }

  // `error` is set only when the install or the probe fails. A probe that succeeds without choices
  // leaves it empty, and the reply then falls back to "ipc.noVideo".
  if (choices.empty()) {
    const auto store = [&](const ytdlp::Error& e) {
      // Lets the page tell a playlist address from other failures, as the flag goes out with the
      // error reply.
      playlist = e.kind() == ytdlp::Error::Kind::Playlist;
      error = e.text();
    };
    auto program = co_await target.extractor.ensure_installed(target.client, target.tools_dir);
    if (!program) {
      store(program.error());
    } else {
      auto probed =
          co_await target.extractor.probe(program.value(), request.page_url, media_headers(request, request.page_url));
      if (!probed) {
        store(probed.error());
      } else {
        choices = std::move(probed.value().choices);
        // Replaces the headers for the same reason as for playlist variants, with the page as the
        // source address.
        for (auto& c : choices) c.headers = manager::choice_headers(c, request.page_url);
        // The title sent with the request wins; the extractor's is used only when that one is
        // missing or empty.
        if (name.empty()) name = probed.value().title;
      }
    }
  }

  json::Value reply = json::Value::object();
  if (!choices.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : choices) list.push_back(c.to_value());
    reply["choices"] = std::move(list);
    reply["deep"] = request.deep;
    reply["name"] = names::simplify_title(name);
    reply["ok"] = true;
  } else {
    reply["error"] = error ? *error : i18n::translate(i18n::current_language(), "ipc.noVideo");
    reply["ok"] = false;
    reply["playlist"] = playlist;
  }
  co_return reply;
}

}  // namespace ondrix::ipc
