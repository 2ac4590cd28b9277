/*
 * Carries failures as a kind plus the payload that kind needs, and turns them into messages for
 * the user. The factories fill in the kind and payload, message() picks a translation key and its
 * parameters from them, and text() renders that message to a string. Errors from the engine and
 * playlist layers supply their own messages, which pass through unchanged. The second half does
 * the same for the extractor's errors and writes the choices found on a page as JSON.
 */
#include "media/error.hpp"

#include "engine/i18n.hpp"
#include "media/ytdlp.hpp"

namespace ondrix::media {

// Sets the kind and, through the member pointer, one payload field; the others keep their
// defaults. T is deduced from both arguments, so the value must have exactly the field's type.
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

// Any kind other than BadUri and TooLong reads as "not HLS".
i18n::Message PlaylistError::message() const {
  if (kind == Kind::BadUri) return std::move(i18n::Message{"media.badUri", {}}.text("e", uri));
  if (kind == Kind::TooLong) return std::move(i18n::Message{"media.tooLong", {}}.number("n", limit));
  return {"media.notHls", {}};
}

std::string PlaylistError::text() const { return i18n::render(message()); }

i18n::Message Error::message() const {
  const auto plain = [](std::string_view key) { return i18n::Message{std::string(key), {}}; };
  switch (kind_) {
    case Kind::Engine: return engine::to_message(engine_);
    case Kind::Network: return std::move(plain("err.network").text("e", detail_));
    case Kind::Disk: return std::move(plain("err.disk").text("e", detail_));
    case Kind::Playlist: return playlist_.message();
    case Kind::Status: return std::move(plain("err.status").number("code", code_));
    case Kind::Encrypted: return plain("media.encrypted");
    case Kind::Live: return plain("media.live");
    case Kind::NoVariant: return plain("media.noVariant");
    case Kind::SeparateAudio: return plain("media.separateAudio");
    case Kind::EmptyPlaylist: return plain("media.emptyPlaylist");
    case Kind::NestedMaster: return plain("media.nestedMaster");
    // Both layers in the current language around the merge's own text.
    case Kind::Mux: return std::move(plain("media.mux").text("e", mux_.text()));
    // The detail is itself passed through translate, so both parts are put into the current
    // language here and joined as a literal. The message therefore stays in that language even if
    // it is rendered after a switch. An empty detail leaves out the parentheses.
    case Kind::Unsupported: {
      const auto lang = i18n::current_language();
      std::string out = i18n::translate(lang, "ipc.unsupportedUrl");
      if (!detail_.empty()) out += " (" + i18n::translate(lang, detail_) + ")";
      return i18n::Message::literal(out);
    }
  }
  return {};
}

std::string Error::text() const { return i18n::render(message()); }

}  // namespace ondrix::media

namespace ondrix::ytdlp {

i18n::Message Error::message() const {
  const auto plain = [](std::string_view key) { return i18n::Message{std::string(key), {}}; };
  switch (kind_) {
    case Kind::Install: {
      // A network cause is nested as a message of its own under "e"; without one, the plain detail
      // text fills the same parameter.
      i18n::Message m = plain("yt.install");
      if (network_) m.message("e", engine::to_message(*network_));
      else m.text("e", detail_);
      return m;
    }
    case Kind::Checksum: return plain("yt.checksum");
    // The extractor's own text: shown as it is.
    case Kind::Other: return i18n::Message::literal(detail_);
    case Kind::Timeout: return plain("yt.timeout");
    case Kind::Playlist: return plain("yt.playlist");
    // Shares its key with media::Error, so a live stream is reported in the same words whichever
    // layer notices it.
    case Kind::Live: return plain("media.live");
  }
  return {};
}

std::string Error::text() const { return i18n::render(message()); }

// Absent optional fields are written as null rather than left out, so a reader finds the same keys
// in each choice. The tests ask for presence, not value: a height of 0 that is set is written as
// 0.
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
  // Pairs in an array, not keys of an object, keep the order of the headers and leave room for a
  // repeated name.
  for (const auto& [n, v] : headers) h.push_back(json::Value::array({n, v}));
  o["headers"] = std::move(h);
  o["available"] = available;
  return o;
}

// A page without choices still gets an empty "choices" array.
json::Value PageChoices::to_value() const {
  json::Value o = json::Value::object();
  o["title"] = title;
  json::Value list = json::Value::array();
  for (const auto& c : choices) list.push_back(c.to_value());
  o["choices"] = std::move(list);
  return o;
}

}  // namespace ondrix::ytdlp
