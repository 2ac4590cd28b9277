// Runs of the extractor on one page, and the probe that turns its formats into choices.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "media/ytdlp.hpp"
#include "media/ytdlp_choices.hpp"
#include "media/ytdlp_install.hpp"
#include "media/ytdlp_proxy.hpp"
#include "media/ytdlp_records.hpp"
#include "url/site.hpp"

namespace ondrix::ytdlp {
namespace {

std::string translate(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

bool has_stream(const std::optional<std::string>& codec) { return codec && *codec != "none"; }

// Neither codec said: a plain <video src> or an HLS <source> the extractor did not open.
// Such a stream is offered as a picture of unknown content.
bool unknown_content(const Format& f) {
  return !f.vcodec && !f.acodec;
}

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
  return s && s->size() >= 4 && s->compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::uint64_t> size_of(const Format& f) { return f.filesize ? f.filesize : f.filesize_approx; }

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string whole_number(double x) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", x);
  return buf;
}

// The choice for `f` of `kind`; `audio` is the paired sound of a split choice.
Choice make_choice(const Format& f, std::string kind, const Format* audio) {
  Choice c;
  c.kind = std::move(kind);
  const bool split = c.kind == "split";
  if (split) {
    const auto a = size_of(f);
    const auto b = size_of(*audio);
    if (a && b) c.size = *b > std::numeric_limits<std::uint64_t>::max() - *a ? std::numeric_limits<std::uint64_t>::max() : *a + *b;
  } else {
    c.size = size_of(f);
  }
  c.id = f.format_id;
  const bool picture = has_stream(f.vcodec) || unknown_content(f);
  c.label = !picture ? translate("q.audio") : f.height ? resolution_label(*f.height) : translate("q.video");
  if (c.size) c.label += " \xc2\xb7 " + i18n::format_size(std::max<std::uint64_t>(*c.size, 1048576));

  std::string word;
  if (c.kind == "file") {
    word = translate(picture ? "q.singleFile" : "q.soundOnly");
  } else if (c.kind == "hls") {
    word = translate("q.hlsLower");
  } else {
    word = translate("q.split");
  }
  const std::string codec = has_stream(f.vcodec) ? *f.vcodec : f.acodec ? *f.acodec : "?";
  c.detail = upper_ascii(f.ext.value_or("")) + " \xc2\xb7 " + word + " \xc2\xb7 " + codec;
  if (f.tbr) c.detail += " \xc2\xb7 " + whole_number(*f.tbr) + " kbit/s";
  c.detail += " \xc2\xb7 format " + f.format_id;

  c.url = f.url.value_or("");
  if (split) c.audio_url = audio->url;
  c.ext = f.ext.value_or("mp4");
  for (const auto& [name, value] : f.http_headers) c.headers.emplace_back(name, value);
  c.height = f.height;
  c.audio_only = !picture;
  c.available = !split || (f.ext && *f.ext == "mp4" && audio->ext && (*audio->ext == "m4a" || *audio->ext == "mp4"));
  return c;
}

}  // namespace

runtime::ProcessOptions command(const std::filesystem::path& program) {
  runtime::ProcessOptions o;
  // A path given relative to our folder is made whole: the child starts elsewhere.
  std::error_code ec;
  std::filesystem::path whole = program.has_parent_path() ? std::filesystem::absolute(program, ec) : program;
  if (ec) whole = program;
  o.argv.push_back(whole.string());
  // The tools folder, not ours: whatever a download left in our folder is never the
  // program's business (it reads a "yt-dlp.conf" from its working folder).
  if (whole.has_parent_path()) o.working_dir = whole.parent_path().string();
  // Standard input stays the null device (no `input`); the process group dies with the run.
  return o;
}

std::string quoted_option_text(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

runtime::ProcessOptions run_command(const std::filesystem::path& program, const std::string& page_url,
                                    const Headers& headers, std::string_view mode,
                                    std::optional<std::string> proxy) {
  auto o = command(program);
  o.argv.insert(o.argv.end(), {"-J", std::string(mode), "--no-warnings", "--no-progress", "--ignore-config"});
  // Every local account reads a command line (/proc/<pid>/cmdline): credentials go as
  // options on standard input, which only the program reads.
  std::string secret_options;
  for (const auto& [name, value] : headers) {
    const std::string lower = text::ascii_lower(name);
    if (lower == "referer") {
      o.argv.insert(o.argv.end(), {"--referer", value});
    } else if (lower == "user-agent") {
      o.argv.insert(o.argv.end(), {"--user-agent", value});
    } else if (url::is_credential(name)) {
      secret_options += "--add-header " + quoted_option_text(name + ":" + value) + "\n";
    } else {
      o.argv.insert(o.argv.end(), {"--add-header", name + ":" + value});
    }
  }
  if (!secret_options.empty()) {
    o.argv.insert(o.argv.end(), {"--config-locations", "-"});
    o.input = std::move(secret_options);
  }
  proxy_args(o, std::move(proxy));
  // "--" first: an address beginning with "-" is never read as an option.
  o.argv.insert(o.argv.end(), {"--", page_url});
  return o;
}

std::string error_line(std::string_view standard_error) {
  const std::string err = text::decode_lossy(standard_error);
  std::string taken = "yt-dlp failed";
  std::size_t start = 0;
  while (start <= err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("ERROR") != std::string_view::npos) {
      taken = std::string(line);
      break;
    }
    start = end + 1;
  }
  std::string_view t = text::trim(taken);
  while (t.substr(0, 6) == "ERROR:") t.remove_prefix(6);
  return std::string(text::trim(t));
}

asio::awaitable<Result<std::string, Error>> run(std::filesystem::path program, std::string page_url,
                                                Headers headers, std::string mode,
                                                std::chrono::milliseconds time_limit) {
  auto proxy = co_await resolve_proxy(page_url);
  auto o = run_command(program, page_url, headers, mode, std::move(proxy));
  o.stdout_mode = runtime::Stdio::Capture;
  o.stderr_mode = runtime::Stdio::Capture;
  o.time_limit = time_limit;
  // A large playlist's document runs to megabytes; one cut short would not read.
  o.capture_limit = std::size_t{256} << 20;
  // Held until the program has ended: an update is not swapped in under it.
  const auto use = co_await use_program();
  auto r = co_await runtime::run_process(std::move(o));
  if (!r) {
    switch (r.error().kind) {
      case runtime::ProcessError::Kind::TimedOut: co_return Err{Error::timeout()};
      case runtime::ProcessError::Kind::Spawn:
      case runtime::ProcessError::Kind::System:
        co_return Err{Error::other(r.error().code != 0 ? std::generic_category().message(r.error().code)
                                                       : r.error().message)};
    }
  }
  if (r->success()) co_return std::move(r->out);
  co_return Err{Error::other(error_line(r->err))};
}

Result<PageChoices, Error> page_choices(const Info& info) {
  if (info.type && *info.type == "playlist") return Err{Error::playlist()};
  if (info.is_live.value_or(false)) return Err{Error::live()};

  const std::vector<Format> sounds = audio_only_formats(info.formats);
  const Format* preferred = best_audio(sounds, "mp4");

  std::vector<Choice> choices;
  for (const auto& f : info.formats) {
    if (!f.url || f.has_drm.value_or(false)) continue;
    const bool picture = has_stream(f.vcodec);
    const bool sound = has_stream(f.acodec);
    // Only a plain http(s) transfer is one file; "http_dash_segments" and the like are not.
    const bool direct = is_direct_download(f);
    if (!picture && sound && direct) {
      if (preferred && f.format_id == preferred->format_id) choices.push_back(make_choice(f, "file", nullptr));
    } else if (picture && sound && starts_with(f.protocol, "m3u8")) {
      choices.push_back(make_choice(f, "hls", nullptr));
    } else if (picture && sound && direct) {
      choices.push_back(make_choice(f, "file", nullptr));
    } else if (picture && !sound && direct) {
      if (const Format* audio = best_audio(sounds, f.ext.value_or(""))) {
        choices.push_back(make_choice(f, "split", audio));
      }
    } else if (unknown_content(f) && direct) {
      choices.push_back(make_choice(f, "file", nullptr));
    } else if (unknown_content(f) && starts_with(f.protocol, "m3u8")) {
      choices.push_back(make_choice(f, "hls", nullptr));
    }
  }
  sort_choices(choices);
  choices = drop_drc_formats(std::move(choices));
  if (choices.empty()) return Err{Error::other(translate("yt.noVideo"))};
  return PageChoices{info.title.value_or("video"), std::move(choices)};
}

asio::awaitable<Result<PageChoices, Error>> probe(std::filesystem::path program, std::string page_url,
                                                  Headers headers, std::chrono::milliseconds time_limit) {
  auto out = co_await run(std::move(program), std::move(page_url), std::move(headers), "--no-playlist", time_limit);
  if (!out) co_return Err{std::move(out.error())};
  auto info = read_info(*out);
  if (!info) co_return Err{Error::other(i18n::translate_args("yt.unreadable", {{"e", info.error()}}))};
  co_return page_choices(*info);
}

}  // namespace ondrix::ytdlp
