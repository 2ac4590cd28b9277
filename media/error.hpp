// media::Error: the closed error type of the media pipelines (HLS, separate picture and
// sound streams), and its display text in the current interface language.
// Values are plain data: copyable, comparable, safe to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/error.hpp"
#include "engine/i18n.hpp"
#include "media/mux_error.hpp"

namespace ondrix::media {

// Why a playlist's text cannot be used: not an HLS playlist at all, an address in it
// that does not resolve (carried exactly as the playlist wrote it), or more addresses
// than any real stream holds (TooLong, carrying the limit).
struct PlaylistError {
  enum class Kind : std::uint8_t { NotHls, BadUri, TooLong };
  Kind kind = Kind::NotHls;
  std::string uri;  // BadUri only
  std::uint64_t limit = 0;  // TooLong only

  static PlaylistError not_hls() { return {}; }
  static PlaylistError bad_uri(std::string uri) { return {Kind::BadUri, std::move(uri)}; }
  static PlaylistError too_long(std::uint64_t limit) { return {Kind::TooLong, {}, limit}; }

  // The display text in the current interface language.
  std::string text() const;
  // The same text as its key and values.
  i18n::Message message() const;

  friend bool operator==(const PlaylistError&, const PlaylistError&) = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    Engine,         // an engine error of one request or file
    Network,        // a request failed (the client's text)
    Disk,           // a file operation failed (the system's text)
    Playlist,       // a PlaylistError
    Status,         // an answer outside 200..299
    Encrypted,      // the stream is encrypted
    Live,           // a live stream
    NoVariant,      // no downloadable quality
    SeparateAudio,  // every quality has separate sound
    EmptyPlaylist,
    NestedMaster,
    Mux,            // merging picture and sound failed (mux_error)
    Unsupported,    // this build has no pipeline for the kind of download
  };

  static Error engine(engine::Error e);
  static Error network(std::string e);
  static Error disk(std::string e);
  static Error playlist(PlaylistError e);
  static Error not_hls();
  static Error bad_uri(std::string e);
  static Error status(std::uint16_t code);
  static Error of(Kind kind);  // the cases without payload
  static Error mux(ondrix::mux::Error e);
  // `what`: the catalogue key naming the kind of stream, shown after the text in brackets.
  static Error unsupported(std::string what = {});

  Error() = default;

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::uint16_t code() const noexcept { return code_; }
  const engine::Error& engine_error() const noexcept { return engine_; }
  const ondrix::mux::Error& mux_error() const noexcept { return mux_; }
  const PlaylistError& playlist_error() const noexcept { return playlist_; }

  // The display text in the current interface language.
  std::string text() const;
  // The same text as its key and values (the merge's own text and the unsupported kind's
  // are kept as they read now).
  i18n::Message message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  // `kind` with `value` in its payload member.
  template <class T>
  static Error with(Kind kind, T Error::*member, T value);

  Kind kind_ = Kind::Unsupported;
  std::string detail_;
  std::uint16_t code_ = 0;
  engine::Error engine_;
  ondrix::mux::Error mux_;
  PlaylistError playlist_;
};

}  // namespace ondrix::media
