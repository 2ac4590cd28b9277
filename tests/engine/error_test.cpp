/*
 * Checks the sentences `to_text` builds from engine errors, and the values an `Error` carries. The
 * `EngineError` tests set the current language, which `to_text` then reads, and compare its output
 * with text written out in full or assembled from catalogue entries. Assembly works from the
 * inside out: a cause or fault sentence is filled first, joined to a reason or peer where one
 * applies, then put into the `{e}` of `err.network`. The `EngineErrorValue` tests set no language
 * and look at kinds, details, codes, equality and transport in a `Result`.
 */
#include "engine/error.hpp"

#include <map>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "engine/i18n.hpp"

namespace ondrix::engine {
namespace {

class EngineError : public ::testing::Test {
 protected:
  // The language outlives a test, and the loops below finish on whichever language comes last.
  // Resetting it here also covers a test that an `ASSERT` ends early, so the next one does not
  // inherit its language.
  void TearDown() override { i18n::set_language("fr"); }
};

// The expected sentences are written out rather than read from the catalogue, so a changed English
// or French wording fails here even though the catalogue-driven tests would follow it.
TEST_F(EngineError, TextsInEnglishAndFrench) {
  struct Case {
    Error error;
    std::string en, fr;
  };
  // 65535 is the largest 16-bit value. It must appear in full and without digit grouping in both
  // languages.
  const std::vector<Case> cases = {
      {Error::http("Timeout was reached"), "network: Timeout was reached",
       "réseau : Timeout was reached"},
      {Error::io("No space left on device"), "disk: No space left on device",
       "disque : No space left on device"},
      {Error::status(503), "the server responded 503", "le serveur a répondu 503"},
      {Error::status(65535), "the server responded 65535", "le serveur a répondu 65535"},
      {Error::bad_range(), "invalid byte-range response", "réponse de plage d'octets invalide"},
      {Error::changed(), "the file changed on the server", "le fichier a changé sur le serveur"},
      {Error::short_read(), "connection lost before the end of the segment",
       "connexion coupée avant la fin du segment"},
      // The carried text is inserted as it is, braces included.
      {Error::http("bad {code}"), "network: bad {code}", "réseau : bad {code}"},
  };
  for (const Case& c : cases) {
    // The expectations in this loop carry no message of their own, so the trace tells which kind
    // failed.
    SCOPED_TRACE(std::string(kind_name(c.error.kind())));
    i18n::set_language("en");
    EXPECT_EQ(to_text(c.error), c.en);
    EXPECT_EQ(c.error.text(), c.en);
    i18n::set_language("fr");
    EXPECT_EQ(to_text(c.error), c.fr);
  }
}

TEST_F(EngineError, TextFollowsEveryLanguageOfTheCatalogue) {
  struct Case {
    Error error;
    const char* key;
    const char* placeholder;
    std::string value;
  };
  const std::vector<Case> cases = {
      {Error::http("H"), "err.network", "{e}", "H"},
      {Error::io("I"), "err.disk", "{e}", "I"},
      {Error::status(404), "err.status", "{code}", "404"},
      {Error::bad_range(), "err.badRange", "", ""},
      {Error::changed(), "err.changed", "", ""},
      {Error::short_read(), "err.shortRead", "", ""},
      {Error::short_stream(), "err.shortStream", "", ""},
  };
  // The status code in the digits the language's number format uses.
  const std::map<std::string_view, std::string> code_404 = {{"ar", "٤٠٤"}, {"fa", "۴۰۴"}, {"bn", "৪০৪"}};
  for (std::string_view code : i18n::kLanguages) {
    i18n::set_language(code);
    // Each case is copied because `value` may be rewritten for one language. With a reference to a
    // shared case, the Arabic "٤٠٤" would still be there when the next language is checked.
    for (Case c : cases) {
      if (c.error.kind() == Error::Kind::Status && code_404.contains(code)) c.value = code_404.at(code);
      std::string want = i18n::translate(code, c.key);
      // Only a case with a placeholder has something to fill in; otherwise the catalogue sentence
      // is expected unchanged.
      if (*c.placeholder) {
        const auto at = want.find(c.placeholder);
        // The position must be valid before `replace`, which throws `std::out_of_range` for
        // `npos`. Stopping here names the language and key of a translation that lacks its
        // placeholder.
        ASSERT_NE(at, std::string::npos) << code << " " << c.key;
        want.replace(at, std::string_view(c.placeholder).size(), c.value);
      }
      EXPECT_EQ(to_text(c.error), want) << code << " " << c.key;
    }
  }
}

// The language's way of adding what went wrong to a cause.
std::string why(std::string_view code, const std::string& cause, const std::string& reason) {
  // 7 and 5 are the lengths of `{cause}` and `{why}`. The cause goes in first and `{why}` is then
  // searched for in the result, so a cause must not itself contain `{why}`. Each `find` has to
  // succeed, since `replace` at `npos` throws. A translation may put the two placeholders in
  // either order.
  std::string text = i18n::translate(code, "net.why");
  text.replace(text.find("{cause}"), 7, cause);
  text.replace(text.find("{why}"), 5, reason);
  return text;
}

TEST_F(EngineError, AKnownNetworkCauseShowsItsOwnTextInEveryLanguage) {
  const std::pair<Error::Cause, const char*> causes[] = {
      {Error::Cause::Refused, "net.refused"}, {Error::Cause::HostNotFound, "net.hostNotFound"},
      {Error::Cause::Timeout, "net.timeout"}, {Error::Cause::Tls, "net.tls"},
      {Error::Cause::Reset, "net.reset"},
  };
  for (std::string_view code : i18n::kLanguages) {
    i18n::set_language(code);
    for (const auto& [cause, key] : causes) {
      // The same client text accompanies every cause, so the comparison shows where it is dropped
      // and that only `Tls` keeps it.
      const std::string text = to_text(Error::http("Couldn't connect to server", cause));
      std::string want = i18n::translate(code, "err.network");
      // A connection that could not be secured keeps the system's reason after the sentence.
      std::string cause_text = i18n::translate(code, key);
      if (cause == Error::Cause::Tls) cause_text = why(code, cause_text, "Couldn't connect to server");
      want.replace(want.find("{e}"), 3, cause_text);
      EXPECT_EQ(text, want) << code << " " << key;
      if (cause != Error::Cause::Tls) {
        EXPECT_EQ(text.find("Couldn't"), std::string::npos) << code << " " << key;
      }
    }
    // A certificate's common fault speaks the user's language too, and the peer is named.
    const std::pair<Error::Certificate, const char*> faults[] = {
        {Error::Certificate::Untrusted, "net.tlsUntrusted"},
        {Error::Certificate::Expired, "net.tlsExpired"},
        {Error::Certificate::WrongName, "net.tlsWrongName"},
    };
    for (const auto& [fault, key] : faults) {
      const std::string text =
          to_text(Error::http("SSL certificate problem", Error::Cause::Tls, "example.org:8443", fault));
      std::string want = i18n::translate(code, "err.network");
      std::string peer = i18n::translate(code, "net.peer");
      // Three templates nest here: `net.why` joins the TLS sentence to the fault, `net.peer` wraps
      // that with the address, and `err.network` wraps the whole. The fault's sentence stands
      // where the client's "SSL certificate problem" would otherwise be.
      peer.replace(peer.find("{e}"), 3, why(code, i18n::translate(code, "net.tls"), i18n::translate(code, key)));
      peer.replace(peer.find("{peer}"), 6, "example.org:8443");
      want.replace(want.find("{e}"), 3, peer);
      EXPECT_EQ(text, want) << code << " " << key;
      // Both sides of the comparison above come from the catalogue, so a key returned as its own
      // text would pass there. This check catches it.
      EXPECT_NE(i18n::translate(code, key), key) << code;
    }
    // An IPv6 address must keep its brackets and port. Only its presence is checked, not the
    // sentence around it.
    EXPECT_NE(to_text(Error::http("x", Error::Cause::Refused, "[::1]:80")).find("[::1]:80"), std::string::npos);
    // Any other failure keeps the client's text.
    EXPECT_NE(to_text(Error::http("Weird server reply")).find("Weird server reply"), std::string::npos) << code;
  }
}

// A failure at the proxy names the proxy inside a sentence of the language, the client's
// text only after it and only where the sentence says nothing precise; a handshake's
// common fault replaces the TLS library's text.
TEST_F(EngineError, ProxyFailuresAndHandshakeFaultsReadInEveryLanguage) {
  const std::string library =
      "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  struct Case {
    Error::Cause cause;
    const char* key;
    bool keeps_library_text;
  };
  const Case cases[] = {
      {Error::Cause::ProxyNotFound, "net.proxyNotFound", false},
      {Error::Cause::ProxyRefused, "net.proxyRefused", false},
      {Error::Cause::ProxyUnreachable, "net.proxyUnreachable", false},
      {Error::Cause::ProxyTunnel, "net.proxyTunnel", false},
      {Error::Cause::ProxyAuth, "net.proxyAuth", false},
      {Error::Cause::ProxyTarget, "net.proxyTarget", false},
      {Error::Cause::ProxyFailed, "net.proxyFailed", true},
  };
  const std::map<std::string_view, std::string> code_502 = {
      {"ar", "٥٠٢"}, {"fa", "۵۰۲"}, {"bn", "৫০২"}};
  for (std::string_view code : i18n::kLanguages) {
    i18n::set_language(code);
    for (const Case& c : cases) {
      // Each cause receives the target and the 502, but the expected text uses the code only for
      // `ProxyTunnel` and the target for none. The other sentences must therefore come out right
      // without showing either.
      const Error error = Error::proxy(library, c.cause, "127.0.0.1:3128", "example.org:443", 502);
      EXPECT_EQ(error.cause(), c.cause);
      std::string sentence = i18n::translate(code, c.key);
      EXPECT_NE(sentence, c.key) << code;
      const auto at = sentence.find("{proxy}");
      ASSERT_NE(at, std::string::npos) << code << " " << c.key;
      sentence.replace(at, 7, "127.0.0.1:3128");
      if (c.cause == Error::Cause::ProxyTunnel) {
        const auto status = sentence.find("{code}");
        ASSERT_NE(status, std::string::npos) << code;
        // For "ar" the 502 becomes "٥٠٢"; a language not in the map keeps "502".
        sentence.replace(status, 6, code_502.contains(code) ? code_502.at(code) : "502");
      }
      // The client's text joins only after `{proxy}` is filled, so the placeholder is looked up in
      // the translated sentence alone.
      if (c.keeps_library_text) sentence = why(code, sentence, library);
      std::string want = i18n::translate(code, "err.network");
      want.replace(want.find("{e}"), 3, sentence);
      EXPECT_EQ(to_text(error), want) << code << " " << c.key;
      // The target is the download's own address: only the proxy is named.
      EXPECT_EQ(to_text(error).find("example.org"), std::string::npos) << code << " " << c.key;
    }
    // A proxy setting that cannot be used names no proxy and keeps the client's text after it.
    std::string settings =
        why(code, i18n::translate(code, "net.proxySettings"), "Unsupported proxy scheme: ftp");
    std::string want = i18n::translate(code, "err.network");
    want.replace(want.find("{e}"), 3, settings);
    EXPECT_EQ(
        to_text(Error::proxy("Unsupported proxy scheme: ftp", Error::Cause::ProxySetting, "")),
        want)
        << code;

    const std::pair<Error::Handshake, const char*> faults[] = {
        {Error::Handshake::NotTls, "net.tlsNotTls"},
        {Error::Handshake::Refused, "net.tlsRefused"},
        {Error::Handshake::Version, "net.tlsVersion"},
    };
    for (const auto& [fault, key] : faults) {
      // The client text speaks of a wrong version number for all three faults. The sentence must
      // follow the `fault` argument: `NotTls` gives `net.tlsNotTls` despite that text.
      const Error error = Error::http(
          "SSL connect error: OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number",
          Error::Cause::Tls, "127.0.0.1:8080", Error::Certificate::Unknown, fault);
      std::string peer = i18n::translate(code, "net.peer");
      peer.replace(peer.find("{e}"), 3,
                   why(code, i18n::translate(code, "net.tls"), i18n::translate(code, key)));
      peer.replace(peer.find("{peer}"), 6, "127.0.0.1:8080");
      std::string text = i18n::translate(code, "err.network");
      text.replace(text.find("{e}"), 3, peer);
      EXPECT_EQ(to_text(error), text) << code << " " << key;
      EXPECT_EQ(to_text(error).find("SSL"), std::string::npos) << code << " " << key;
    }
  }
  // The two reasons of the report, as an Arabic reader now sees them.
  i18n::set_language("ar");
  // These two sentences are literals, so they also pin the Arabic wording and the nesting. The
  // address keeps its Western digits, unlike a status code, which is shown as "٤٠٤" in this
  // language.
  EXPECT_EQ(to_text(Error::proxy(library, Error::Cause::ProxyRefused, "127.0.0.1:9")),
            "الشبكة: رفض الوكيل 127.0.0.1:9 الاتصال");
  EXPECT_EQ(to_text(Error::http("SSL connect error", Error::Cause::Tls, "127.0.0.1:8080",
                                Error::Certificate::Unknown, Error::Handshake::NotTls)),
            "الشبكة: تعذّر إنشاء الاتصال الآمن: لا يستخدم الخادم اتصالًا آمنًا على هذا العنوان "
            "(127.0.0.1:8080)");
  // A certificate's fault comes first: a handshake fault beside it is not kept.
  EXPECT_EQ(
      Error::http("x", Error::Cause::Tls, "", Error::Certificate::Expired, Error::Handshake::NotTls)
          .handshake(),
      Error::Handshake::Unknown);
  // A proxy cause without a proxy can only be its setting.
  EXPECT_EQ(Error::proxy("x", Error::Cause::ProxyRefused, "").cause(), Error::Cause::ProxySetting);
}

TEST(EngineErrorValue, ConstructorsCarryTheirPayload) {
  struct Case {
    Error error;
    Error::Kind kind;
    std::string detail;
    std::uint16_t code;
  };
  // The system words this message, so the table compares with `enospc.message()` instead of fixed
  // text.
  const std::error_code enospc = std::make_error_code(std::errc::no_space_on_device);
  const std::vector<Case> cases = {
      {Error::http("h"), Error::Kind::Http, "h", 0},
      {Error::io("i"), Error::Kind::Io, "i", 0},
      {Error::io(enospc), Error::Kind::Io, enospc.message(), 0},
      {Error::status(206), Error::Kind::Status, "", 206},
      {Error::bad_range(), Error::Kind::BadRange, "", 0},
      {Error::changed(), Error::Kind::Changed, "", 0},
      {Error::short_read(), Error::Kind::ShortRead, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.detail(), c.detail);
    EXPECT_EQ(c.error.code(), c.code);
  }
  // Without this, the `Io` case built from the error code could pass by comparing two empty
  // details.
  EXPECT_FALSE(enospc.message().empty());
  // Equality takes in the payload as well as the kind: the code separates 404 from 500, the kind
  // separates two errors that both carry "x", and the detail separates "x" from "y".
  EXPECT_EQ(Error::status(404), Error::status(404));
  EXPECT_NE(Error::status(404), Error::status(500));
  EXPECT_NE(Error::http("x"), Error::io("x"));
  EXPECT_NE(Error::http("x"), Error::http("y"));
}

TEST(EngineErrorValue, KindsKeepTheirOrderAndNames) {
  // A kind's place in this table is its expected numeric value, so `Status` must be 2. Inserting
  // or reordering an enumerator among these six fails the test; one added after `ShortRead` does
  // not.
  const std::pair<Error::Kind, std::string_view> kinds[] = {
      {Error::Kind::Http, "Http"},       {Error::Kind::Io, "Io"},
      {Error::Kind::Status, "Status"},   {Error::Kind::BadRange, "BadRange"},
      {Error::Kind::Changed, "Changed"}, {Error::Kind::ShortRead, "ShortRead"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(kind_name(kinds[i].first), kinds[i].second);
  }
}

TEST(EngineErrorValue, TravelsInAResult) {
  // The lambda takes both ways out of a `Result<void, Error>`: `Err` converts to a failure holding
  // the error, and `{}` is success with no value.
  auto fail = [](bool bad) -> Result<void, Error> {
    if (bad) return Err{Error::short_read()};
    return {};
  };
  EXPECT_TRUE(fail(false).ok());
  auto r = fail(true);
  // This is an `ASSERT` because the next line reads `error()`, which is meaningful only for a
  // failed result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::ShortRead);
}

}  // namespace
}  // namespace ondrix::engine
