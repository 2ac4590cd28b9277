/*
 * Turns playlist text into the model and a playlist into the short JSON form shown on the page.
 * parse_playlist_text decodes the bytes once and hands them to read_master or read_media, which
 * walk the lines through for_each_line. Both readers gather what a tag says in local state and
 * spend it on the next address line, so the order of lines matters. Each address kept goes through
 * one Resolver per playlist, which counts it against the limit. The first error inside a line
 * callback ends the walk and becomes the result. summarize and to_value work on the finished model
 * and cannot refuse anything.
 */
#include "media/hls_playlist.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "url/url.hpp"

namespace ondrix::hls_download {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool starts_with(std::string_view line, std::string_view prefix) { return line.starts_with(prefix); }

// "#EXTINF:" up to its first comma; the usual decimal and exponent forms.
double parse_duration(std::string_view text) {
  // Without a comma, find gives npos and substr keeps the whole text; "9.009,title" leaves
  // "9.009".
  text = text::trim(text.substr(0, text.find(',')));
  // std::from_chars takes no leading plus sign, so it is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "10s" gives 0. from_chars also reads "inf" and
  // "nan", which would spoil the sum made in summarize.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// "1920x1080" gives 1920 and 1080. A missing separator or one bad side drops the whole resolution,
// never half of it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text) {
  const auto x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  // Plain digits only: unlike BANDWIDTH, a side gets no leading plus sign.
  const auto side = [](std::string_view digits) {
    return digits.starts_with('+') ? std::nullopt : parse_u64(digits);
  };
  const auto w = side(text.substr(0, x));
  const auto h = side(text.substr(x + 1));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Checked before the casts below, which would otherwise turn 4294967296 into 0.
  if (!w || !h || *w > kMax || *h > kMax) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

std::optional<std::string> copy_of(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Resolves the playlist's addresses as resolve_uri does, at most `limit` of them,
// reading the base address once for all.
class Resolver {
 public:
  // Only a view of the base is kept, so the caller's text must outlive the Resolver. A base that
  // does not parse is no error yet: base_ stays empty and each call falls back to resolve_uri.
  Resolver(std::string_view base, std::uint64_t limit) : base_text_(base), limit_(limit) {
    if (auto parsed = url::parse(base); parsed.ok()) base_ = std::move(*parsed);
  }
  Result<std::string, PlaylistError> operator()(std::string_view text) {
    // Counted before resolving, so the limit also bounds the work: with a limit of 2, the third
    // call fails without being parsed.
    if (++count_ > limit_) return Err{PlaylistError::too_long(limit_)};
    if (!base_) return resolve_uri(base_text_, text);
    auto resolved = url::parse(text::trim(text), &*base_);
    if (!resolved.ok()) return Err{PlaylistError::bad_uri(std::string(text))};
    return resolved->href();
  }

 private:
  std::string_view base_text_;
  std::optional<url::Url> base_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

// Calls `f` with every trimmed, non-empty line of `text`.
template <class F>
Result<void, PlaylistError> for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    // For a last line without LF, lf is npos: substr takes all that is left, and the next
    // statement empties the text to end the loop.
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    line = text::trim(line);  // a CR before the LF is white space too
    if (line.empty()) continue;
    if (auto r = f(line); !r.ok()) return r;
  }
  return Result<void, PlaylistError>{};
}

Result<HlsPlaylist, PlaylistError> read_master(std::string_view text, std::string_view base, std::uint64_t limit) {
  MasterPlaylist out;
  Resolver resolve(base, limit);
  // Attributes of a stream tag still waiting for its address line. A second such tag before any
  // address replaces the first.
  std::optional<Attributes> pending;
  auto r = for_each_line(text, [&](std::string_view line) -> Result<void, PlaylistError> {
    if (starts_with(line, "#EXT-X-STREAM-INF:")) {
      pending = parse_attributes(line.substr(18));
    } else if (starts_with(line, "#EXT-X-MEDIA:")) {
      const Attributes a = parse_attributes(line.substr(13));
      // Other rendition types leave before their address is resolved, so they neither count
      // against the limit nor fail the playlist.
      if (find_attribute(a, "TYPE") != std::string_view("AUDIO")) return Result<void, PlaylistError>{};
      AudioRendition rendition;
      rendition.group = std::string(find_attribute(a, "GROUP-ID").value_or(""));
      rendition.name = std::string(find_attribute(a, "NAME").value_or(""));
      rendition.language = copy_of(find_attribute(a, "LANGUAGE"));
      if (const auto uri = find_attribute(a, "URI")) {
        auto resolved = resolve(*uri);
        if (!resolved.ok()) return Err{std::move(resolved).error()};
        rendition.uri = std::move(*resolved);
      }
      rendition.is_default = find_attribute(a, "DEFAULT") == std::string_view("YES");
      out.audio.push_back(std::move(rendition));
    } else if (line.front() != '#' && pending) {
      auto resolved = resolve(line);
      if (!resolved.ok()) return Err{std::move(resolved).error()};
      Variant v;
      v.uri = std::move(*resolved);
      v.codecs = copy_of(find_attribute(*pending, "CODECS"));
      v.audio = copy_of(find_attribute(*pending, "AUDIO"));
      // An unreadable bandwidth counts as 0 and an unreadable resolution as absent; the variant
      // itself is kept.
      if (const auto bw = find_attribute(*pending, "BANDWIDTH")) v.bandwidth = parse_u64(*bw).value_or(0);
      if (const auto res = find_attribute(*pending, "RESOLUTION")) v.resolution = parse_resolution(*res);
      out.variants.push_back(std::move(v));
      // One tag serves one address: a further address line with no new tag is skipped by the
      // condition above.
      pending.reset();
    }
    return Result<void, PlaylistError>{};
  });
  if (!r.ok()) return Err{std::move(r).error()};
  return HlsPlaylist{std::move(out)};
}

Result<HlsPlaylist, PlaylistError> read_media(std::string_view text, std::string_view base, std::uint64_t limit) {
  MediaPlaylist out;
  Resolver resolve(base, limit);
  double duration = 0;
  std::optional<ByteRange> pending;
  // Where the last segment's range stopped, for a following range that gives no offset. It is
  // empty at the start and after a segment without a range.
  std::optional<std::uint64_t> previous_end;
  auto r = for_each_line(text, [&](std::string_view line) -> Result<void, PlaylistError> {
    if (starts_with(line, "#EXTINF:")) {
      duration = parse_duration(line.substr(8));
    } else if (starts_with(line, "#EXT-X-BYTERANGE:")) {
      // For example "1000@0" and then, for the next segment, "500" give offsets 0 and 1000, the
      // second ending at 1500.
      pending = parse_byterange(line.substr(17), previous_end);
    } else if (starts_with(line, "#EXT-X-KEY:")) {
      const Attributes a = parse_attributes(line.substr(11));
      const auto method = find_attribute(a, "METHOD");
      // The flag is never cleared: a later METHOD=NONE does not undo it, so one encrypted stretch
      // marks the whole playlist.
      if (method && *method != "NONE") out.encrypted = true;
    } else if (starts_with(line, "#EXT-X-MAP:")) {
      const Attributes a = parse_attributes(line.substr(11));
      const auto uri = find_attribute(a, "URI");
      if (!uri) return Result<void, PlaylistError>{};
      auto resolved = resolve(*uri);
      if (!resolved.ok()) return Err{std::move(resolved).error()};
      InitSection init;
      init.uri = std::move(*resolved);
      // No previous end is passed on, so a section range without an offset starts at 0, whatever
      // the segments before it used.
      if (const auto range = find_attribute(a, "BYTERANGE")) init.range = parse_byterange(*range, std::nullopt);
      out.init = std::move(init);
    } else if (starts_with(line, "#EXT-X-ENDLIST")) {
      out.ended = true;
    } else if (line.front() != '#') {
      auto resolved = resolve(line);
      if (!resolved.ok()) return Err{std::move(resolved).error()};
      // Unlike in a master playlist, an address needs no tag before it: without "#EXTINF" it
      // becomes a segment of duration 0.
      out.segments.push_back(MediaSegment{pending, std::move(*resolved), duration});
      // Must read the range before the reset below. Range and duration belong to this segment
      // alone and must not leak into the next.
      previous_end = pending ? std::optional(pending->end()) : std::nullopt;
      pending.reset();
      duration = 0;
    }
    return Result<void, PlaylistError>{};
  });
  if (!r.ok()) return Err{std::move(r).error()};
  return HlsPlaylist{std::move(out)};
}

// An absent text becomes null, so the key is still present in the object.
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

Result<HlsPlaylist, PlaylistError> parse_playlist_text(std::string_view bytes, std::string_view base,
                                                        std::uint64_t limit) {
  // The views below point into this string, so it must live until the reader returns; the model
  // copies what it keeps.
  const std::string decoded = text::decode_lossy(bytes);
  std::string_view text = decoded;
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!text::trim_start(text).starts_with("#EXTM3U")) return Err{PlaylistError::not_hls()};
  // Decides on the bare tag name, while read_master acts only on lines that begin with it and a
  // colon. A mere mention therefore gives a master playlist with no variants.
  if (text.find("#EXT-X-STREAM-INF") != std::string_view::npos) return read_master(text, base, limit);
  return read_media(text, base, limit);
}

PlaylistSummary summarize(const HlsPlaylist& playlist) {
  // A master playlist is its own summary and is copied whole; only media playlists are condensed.
  if (const auto* master = std::get_if<MasterPlaylist>(&playlist)) return *master;
  const auto& media = std::get<MediaPlaylist>(playlist);
  MediaSummary out;
  for (const auto& s : media.segments) out.duration += s.duration;
  out.segments = media.segments.size();
  out.encrypted = media.encrypted;
  out.live = !media.ended;
  return out;
}

// Keys are assigned in the order the header promises, so keep the order of these statements.
json::Value to_value(const PlaylistSummary& summary) {
  json::Value o = json::Value::object();
  if (const auto* media = std::get_if<MediaSummary>(&summary)) {
    o["kind"] = "media";
    o["duration"] = media->duration;
    o["segments"] = media->segments;
    o["encrypted"] = media->encrypted;
    o["live"] = media->live;
    return o;
  }
  const auto& master = std::get<MasterPlaylist>(summary);
  json::Value variants = json::Value::array();
  for (const auto& v : master.variants) {
    json::Value e = json::Value::object();
    e["uri"] = v.uri;
    e["bandwidth"] = v.bandwidth;
    // Width first, then height, as in [1920,1080].
    e["resolution"] = v.resolution ? json::Value::array({v.resolution->first, v.resolution->second})
                                   : json::Value(nullptr);
    e["codecs"] = opt_text(v.codecs);
    e["audio_group"] = opt_text(v.audio);
    variants.push_back(std::move(e));
  }
  json::Value audio = json::Value::array();
  for (const auto& a : master.audio) {
    json::Value e = json::Value::object();
    e["group"] = a.group;
    e["name"] = a.name;
    e["language"] = opt_text(a.language);
    e["uri"] = opt_text(a.uri);
    e["default"] = a.is_default;
    audio.push_back(std::move(e));
  }
  json::Value m = json::Value::object();
  m["variants"] = std::move(variants);
  m["audio"] = std::move(audio);
  o["kind"] = "master";
  o["master"] = std::move(m);
  return o;
}

}  // namespace ondrix::hls_download
