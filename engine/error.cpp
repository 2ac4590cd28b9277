/*
 * Builds the engine's error values and turns them into catalogue messages. The factories adjust
 * what they are given before storing it, so that a TLS fault stays only with a TLS cause and a
 * proxy failure always carries a proxy cause. to_message picks a catalogue key by kind; for Http
 * it nests messages from the inside out, with the cause innermost and err.network outermost. Text
 * is rendered only in to_text, which Error::text calls, so an Error itself holds no translated
 * text.
 */
#include "engine/error.hpp"

#include "engine/i18n.hpp"

namespace ondrix::engine {

namespace {
// The detail that marks a single stream's ShortRead.
constexpr std::string_view kWholeStream = "stream";
}  // namespace

Error Error::http(std::string client_error, Cause cause, std::string peer, Certificate certificate,
                  Handshake handshake) {
  Error e(Kind::Http, std::move(client_error), 0);
  e.cause_ = cause;
  e.peer_ = std::move(peer);
  // At most one TLS fault is kept, and the certificate's wins: Tls with Expired and Refused stores
  // Expired and a handshake of Unknown. With any other cause both become Unknown.
  e.certificate_ = cause == Cause::Tls ? certificate : Certificate::Unknown;
  e.handshake_ = cause == Cause::Tls && e.certificate_ == Certificate::Unknown ? handshake
                                                                               : Handshake::Unknown;
  return e;
}
// The cause check compares enumerators by position, so ProxyNotFound must stay the first proxy
// cause, with nothing but proxy causes after it. Timeout passed here, for example, is stored as
// ProxyFailed.
Error Error::proxy(std::string client_error, Cause cause, std::string proxy, std::string peer,
                   std::uint16_t status) {
  // The status is kept for ProxyTunnel alone; ProxyAuth passed with 407 stores 0.
  Error e(Kind::Http, std::move(client_error),
          cause == Cause::ProxyTunnel ? status : std::uint16_t{0});
  // Only a proxy cause names a proxy; without a proxy only its setting can be at fault.
  e.cause_ = cause >= Cause::ProxyNotFound ? cause : Cause::ProxyFailed;
  // Comes after the range check because it overrides it, and before the move below, which takes
  // the proxy's text away.
  if (proxy.empty()) e.cause_ = Cause::ProxySetting;
  e.proxy_ = std::move(proxy);
  e.peer_ = std::move(peer);
  return e;
}
Error Error::io(std::string system_error) {
  return Error(Kind::Io, std::move(system_error), 0);
}
Error Error::io(const std::error_code& ec) {
  // Only the message survives, not the number, so a caller cannot test for a particular system
  // error later.
  return Error(Kind::Io, ec.message(), 0);
}
Error Error::status(std::uint16_t code) {
  return Error(Kind::Status, {}, code);
}
Error Error::bad_range() {
  return Error(Kind::BadRange, {}, 0);
}
Error Error::changed() {
  return Error(Kind::Changed, {}, 0);
}
Error Error::short_read() {
  return Error(Kind::ShortRead, {}, 0);
}
Error Error::short_stream() {
  // The marker is the only difference from short_read(): the kinds match, but the two values
  // compare unequal and detail() is not empty here.
  return Error(Kind::ShortRead, std::string(kWholeStream), 0);
}

std::string Error::text() const {
  return to_text(*this);
}

namespace {

// The catalogue key of a known cause; empty for Unknown.
std::string_view cause_key(Error::Cause cause) {
  switch (cause) {
    case Error::Cause::Refused:
      return "net.refused";
    case Error::Cause::HostNotFound:
      return "net.hostNotFound";
    case Error::Cause::Timeout:
      return "net.timeout";
    case Error::Cause::Tls:
      return "net.tls";
    case Error::Cause::Reset:
      return "net.reset";
    // Proxy causes land here too, as would a new cause without a case; to_message then falls back
    // to the client's text.
    default:
      break;
  }
  return {};
}

// The empty result is also the test by which to_message tells a proxy failure from other network
// failures.
std::string_view proxy_key(Error::Cause cause) {
  switch (cause) {
    case Error::Cause::ProxyNotFound:
      return "net.proxyNotFound";
    case Error::Cause::ProxyRefused:
      return "net.proxyRefused";
    case Error::Cause::ProxyUnreachable:
      return "net.proxyUnreachable";
    case Error::Cause::ProxyTunnel:
      return "net.proxyTunnel";
    case Error::Cause::ProxyAuth:
      return "net.proxyAuth";
    case Error::Cause::ProxyTarget:
      return "net.proxyTarget";
    case Error::Cause::ProxyFailed:
      return "net.proxyFailed";
    case Error::Cause::ProxySetting:
      return "net.proxySettings";
    default:
      break;
  }
  return {};
}

std::string_view handshake_key(Error::Handshake handshake) {
  switch (handshake) {
    case Error::Handshake::NotTls:
      return "net.tlsNotTls";
    case Error::Handshake::Refused:
      return "net.tlsRefused";
    case Error::Handshake::Version:
      return "net.tlsVersion";
    case Error::Handshake::Unknown:
      break;
  }
  return {};
}

// "{cause}: {why}" with the client's text as the why; the cause alone without one.
i18n::Message with_why(i18n::Message cause, const std::string& why) {
  // Without this, an empty why would leave the separator with nothing after it.
  if (why.empty()) return cause;
  return std::move(
      i18n::Message{"net.why", {}}.message("cause", std::move(cause)).text("why", why));
}

// The text of a failure at the proxy: the proxy named in the sentence (the target is the
// download's own address), the client's text after the sentences that say nothing precise.
i18n::Message proxy_message(const Error& error, std::string_view key) {
  i18n::Message e{std::string(key), {}};
  // A ProxySetting error may have no proxy to name, so the value is then left out.
  if (!error.proxy().empty()) e.text("proxy", error.proxy());
  if (error.cause() == Error::Cause::ProxyTunnel) e.number("code", error.code());
  if (error.cause() == Error::Cause::ProxyFailed || error.cause() == Error::Cause::ProxySetting) {
    e = with_why(std::move(e), error.detail());
  }
  return e;
}

std::string_view certificate_key(Error::Certificate certificate) {
  switch (certificate) {
    case Error::Certificate::Untrusted:
      return "net.tlsUntrusted";
    case Error::Certificate::Expired:
      return "net.tlsExpired";
    case Error::Certificate::WrongName:
      return "net.tlsWrongName";
    case Error::Certificate::Unknown:
      break;
  }
  return {};
}

}  // namespace

i18n::Message to_message(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Http: {
      // A known cause speaks the user's language; the client's English text is for the
      // rest, and says what went wrong with a connection that could not be secured.
      if (const std::string_view proxy = proxy_key(error.cause()); !proxy.empty()) {
        // Returns before the peer step below, so a proxy failure's stored peer is not shown.
        return std::move(
            i18n::Message{"err.network", {}}.message("e", proxy_message(error, proxy)));
      }
      const std::string_view key = cause_key(error.cause());
      i18n::Message e = key.empty() ? i18n::Message::literal(error.detail())
                                    : i18n::Message{std::string(key), {}};
      if (error.cause() == Error::Cause::Tls) {
        // The most precise explanation wins: certificate fault, then handshake fault, then the
        // client's text.
        std::string_view fault = certificate_key(error.certificate());
        if (fault.empty()) fault = handshake_key(error.handshake());
        if (!fault.empty()) {
          // Both halves are catalogue messages here, so the whole sentence is translated and the
          // client's text is dropped.
          e = std::move(i18n::Message{"net.why", {}}
                            .message("cause", std::move(e))
                            .message("why", i18n::Message{std::string(fault), {}}));
        } else {
          e = with_why(std::move(e), error.detail());
        }
      }
      // Wraps last, so the address follows the complete reason: Tls with Expired and a peer gives
      // err.network around net.peer around net.why.
      if (!error.peer().empty()) e = std::move(i18n::Message{"net.peer", {}}.message("e", std::move(e)).text("peer", error.peer()));
      return std::move(i18n::Message{"err.network", {}}.message("e", std::move(e)));
    }
    case Error::Kind::Io:
      return std::move(i18n::Message{"err.disk", {}}.text("e", error.detail()));
    case Error::Kind::Status:
      return std::move(i18n::Message{"err.status", {}}.number("code", error.code()));
    case Error::Kind::BadRange:
      return {"err.badRange", {}};
    case Error::Kind::Changed:
      return {"err.changed", {}};
    case Error::Kind::ShortRead:
      return {error.detail() == kWholeStream ? "err.shortStream" : "err.shortRead", {}};
  }
  // Reached only by a value outside the enumerators; with no default above, compilers that check
  // switches can report a kind left out.
  return {};
}

std::string to_text(const Error& error) {
  return i18n::render(to_message(error));
}

std::string_view kind_name(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::Http:
      return "Http";
    case Error::Kind::Io:
      return "Io";
    case Error::Kind::Status:
      return "Status";
    case Error::Kind::BadRange:
      return "BadRange";
    case Error::Kind::Changed:
      return "Changed";
    case Error::Kind::ShortRead:
      return "ShortRead";
  }
  return "?";
}

}  // namespace ondrix::engine
