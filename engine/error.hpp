// engine::Error: the closed error type of the download engine (download::run, the
// segment workers and the segmented driver), and its display text.
//
//   return Err{engine::Error::http(client_error_text)};
//   return Err{engine::Error::io(ec)};             // or Error::io("write failed: ...")
//   return Err{engine::Error::status(404)};
//   item.error = engine::to_text(error);           // in the current interface language
//
// Values are plain data: copyable, comparable, safe to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/i18n.hpp"

namespace ondrix::engine {

class Error {
 public:
  // The cases, in this order.
  enum class Kind : std::uint8_t {
    Http,       // the address cannot be used, the request fails, or reading the body fails
    Io,         // creating, writing, flushing or renaming a file fails
    Status,     // the answer's status is outside 200..299
    BadRange,   // a 206 answer without a usable Content-Range, or not starting where asked
    Changed,    // the resource's total size differs from the probe's
    ShortRead,  // a body ended before the expected number of bytes
  };

  // What a network failure is known to come from: the common causes have a text of the
  // catalogue; the rest shows the HTTP client's own text. The Proxy causes are failures
  // at the proxy (see Error::proxy): its name not found, its port refused or out of
  // reach, CONNECT answered with a refusal, credentials asked for, the target out of its
  // reach, another failure of it, or a proxy setting that cannot be used.
  enum class Cause : std::uint8_t {
    Unknown,
    Refused,
    HostNotFound,
    Timeout,
    Tls,
    Reset,
    ProxyNotFound,
    ProxyRefused,
    ProxyUnreachable,
    ProxyTunnel,
    ProxyAuth,
    ProxyTarget,
    ProxyFailed,
    ProxySetting,
  };

  // What a certificate check found wrong (Cause::Tls); Unknown: the client's text says.
  enum class Certificate : std::uint8_t { Unknown, Untrusted, Expired, WrongName };

  // What went wrong in a handshake without a certificate fault (Cause::Tls): the server
  // does not speak TLS there, refused the handshake, or shares no protocol version.
  enum class Handshake : std::uint8_t { Unknown, NotTls, Refused, Version };

  // The HTTP client's error, as its text, and its cause when one is known; `peer` is
  // the "host:port" it happened with ("" when none).
  static Error http(std::string client_error, Cause cause = Cause::Unknown, std::string peer = {},
                    Certificate certificate = Certificate::Unknown,
                    Handshake handshake = Handshake::Unknown);
  // A failure at the proxy `proxy` ("host:port"; empty only for ProxySetting) of a cause
  // from ProxyNotFound on; `peer` the target's "host:port", `status` the proxy's answer
  // to CONNECT (ProxyTunnel).
  static Error proxy(std::string client_error, Cause cause, std::string proxy,
                     std::string peer = {}, std::uint16_t status = 0);
  // The system's file error, as its text.
  static Error io(std::string system_error);
  // The system's file error; its text is the error code's message.
  static Error io(const std::error_code& ec);
  static Error status(std::uint16_t code);
  static Error bad_range();
  static Error changed();
  static Error short_read();
  // ShortRead of a single stream: the text names the download, not a segment.
  static Error short_stream();

  // A default value exists only so that Result<void, Error> can hold one; it is an
  // Http error with an empty text and is never produced by the engine.
  Error() = default;

  Kind kind() const noexcept { return kind_; }
  // The carried error text of Http and Io; empty for the other cases.
  const std::string& detail() const noexcept { return detail_; }
  // The status code of Status, or the proxy's answer of ProxyTunnel; 0 for the other cases.
  std::uint16_t code() const noexcept { return code_; }
  // The cause of an Http error; Unknown for the other cases.
  Cause cause() const noexcept { return cause_; }
  // The "host:port" of an Http error; empty when unknown.
  const std::string& peer() const noexcept { return peer_; }
  Certificate certificate() const noexcept { return certificate_; }
  Handshake handshake() const noexcept { return handshake_; }
  // The proxy's "host:port" of a Proxy cause; empty for the other causes.
  const std::string& proxy() const noexcept { return proxy_; }

  // The display text in the current interface language (same as engine::to_text).
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail, std::uint16_t code)
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_ = Kind::Http;
  std::string detail_;
  std::uint16_t code_ = 0;
  Cause cause_ = Cause::Unknown;
  std::string peer_;
  Certificate certificate_ = Certificate::Unknown;
  Handshake handshake_ = Handshake::Unknown;
  std::string proxy_;
};

// The display text of `error` in the current interface language (i18n::current_language):
// Http "err.network" and Io "err.disk" with {e} = the carried text (for an Http error of a
// known cause, its catalogue text "net.refused", "net.hostNotFound", "net.timeout",
// "net.tls" or "net.reset" instead; after "net.tls", ": " and what went wrong, the
// certificate's fault "net.tlsUntrusted", "net.tlsExpired", "net.tlsWrongName", the
// handshake's "net.tlsNotTls", "net.tlsRefused", "net.tlsVersion" or else the client's
// text ("net.why"); then " (host:port)" when the peer is known ("net.peer"); a Proxy
// cause "net.proxyNotFound", "net.proxyRefused", "net.proxyUnreachable",
// "net.proxyTunnel" (with {code}), "net.proxyAuth", "net.proxyTarget", "net.proxyFailed"
// or "net.proxySettings" with {proxy}, the last two followed by the client's text),
// Status "err.status" with {code} in the language's digits ("num.digits"), and the fixed
// texts "err.badRange", "err.changed", "err.shortRead" ("err.shortStream" for a single
// stream). Safe from any thread.
std::string to_text(const Error& error);

// The same text as to_text, kept as its key and values (i18n::render gives it in the
// language current then).
i18n::Message to_message(const Error& error);

// The case's name ("Http", "Io", ...), for logs and test output; not translated.
std::string_view kind_name(Error::Kind kind) noexcept;

}  // namespace ondrix::engine
