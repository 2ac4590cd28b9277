#include "media/error.hpp"

#include "engine/i18n.hpp"
#include "media/ytdlp.hpp"

namespace ondrix::media {

template <class T>
Error Error::with(Kind kind, T Error::*member, T value) {
  Error out = of(kind);
  out.*member = std::move(value);
  return out;
}

Error Error::engine(engine::Error e) { return with(Kind::Engine, &Error::engine_, std::move(e)); }
Error Error::network(std::string e) { return with(Kind::Network, &Error::detail_, std::move(e)); }
Error Error::disk(std::string e) { return with(Kind::Disk, &Error::detail_, std::move(e)); }
Error Error::playlist(PlaylistError e) {
  return with(Kind::Playlist, &Error::playlist_, std::move(e));
}
Error Error::not_hls() { return playlist(PlaylistError::not_hls()); }
Error Error::bad_uri(std::string e) { return playlist(PlaylistError::bad_uri(std::move(e))); }
Error Error::status(std::uint16_t code) { return with(Kind::Status, &Error::code_, code); }
Error Error::of(Kind kind) {
  Error out;
  out.kind_ = kind;
  return out;
}
Error Error::mux(ondrix::mux::Error e) { return with(Kind::Mux, &Error::mux_, std::move(e)); }
Error Error::unsupported(std::string what) {
  return with(Kind::Unsupported, &Error::detail_, std::move(what));
}

std::string PlaylistError::text() const {
  if (kind == Kind::BadUri) return i18n::translate_args("media.badUri", {{"e", uri}});
  if (kind == Kind::TooLong) return i18n::translate_args("media.tooLong", {{"n", limit}});
  return i18n::translate(i18n::current_language(), "media.notHls");
}

std::string Error::text() const {
  const auto lang = i18n::current_language();
  switch (kind_) {
    case Kind::Engine: return engine::to_text(engine_);
    case Kind::Network: return i18n::translate_args("err.network", {{"e", detail_}});
    case Kind::Disk: return i18n::translate_args("err.disk", {{"e", detail_}});
    case Kind::Playlist: return playlist_.text();
    case Kind::Status: return i18n::translate_args("err.status", {{"code", code_}});
    case Kind::Encrypted: return i18n::translate(lang, "media.encrypted");
    case Kind::Live: return i18n::translate(lang, "media.live");
    case Kind::NoVariant: return i18n::translate(lang, "media.noVariant");
    case Kind::SeparateAudio: return i18n::translate(lang, "media.separateAudio");
    case Kind::EmptyPlaylist: return i18n::translate(lang, "media.emptyPlaylist");
    case Kind::NestedMaster: return i18n::translate(lang, "media.nestedMaster");
    // Both layers in the current language around the merge's own text.
    case Kind::Mux: return i18n::translate_args("media.mux", {{"e", mux_.text()}});
    case Kind::Unsupported: {
      std::string out = i18n::translate(lang, "ipc.unsupportedUrl");
      if (!detail_.empty()) out += " (" + i18n::translate(lang, detail_) + ")";
      return out;
    }
  }
  return {};
}

}  // namespace ondrix::media

namespace ondrix::ytdlp {

std::string Error::text() const {
  const auto lang = i18n::current_language();
  switch (kind_) {
    case Kind::Install: return i18n::translate_args("yt.install", {{"e", detail_}});
    case Kind::Checksum: return i18n::translate(lang, "yt.checksum");
    case Kind::Other: return detail_;
    case Kind::Timeout: return i18n::translate(lang, "yt.timeout");
    case Kind::Playlist: return i18n::translate(lang, "yt.playlist");
    case Kind::Live: return i18n::translate(lang, "media.live");
  }
  return {};
}

json::Value Choice::to_value() const {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["label"] = label;
  o["detail"] = detail;
  o["audio_only"] = audio_only;
  o["kind"] = kind;
  o["url"] = url;
  o["audio_url"] = audio_url ? json::Value(*audio_url) : json::Value(nullptr);
  o["ext"] = ext;
  o["height"] = height ? json::Value(*height) : json::Value(nullptr);
  o["size"] = size ? json::Value(*size) : json::Value(nullptr);
  json::Value h = json::Value::array();
  for (const auto& [n, v] : headers) h.push_back(json::Value::array({n, v}));
  o["headers"] = std::move(h);
  o["available"] = available;
  return o;
}

json::Value PageChoices::to_value() const {
  json::Value o = json::Value::object();
  o["title"] = title;
  json::Value list = json::Value::array();
  for (const auto& c : choices) list.push_back(c.to_value());
  o["choices"] = std::move(list);
  return o;
}

}  // namespace ondrix::ytdlp
