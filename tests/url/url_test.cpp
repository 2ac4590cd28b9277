#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace ondrix::url {
namespace {

// --- Public conformance data ------------------------------------------------

// The data holds lone UTF-16 surrogates ("\uD800"), which a browser turns into
// U+FFFD when the string reaches the parser; the JSON reader refuses them, so
// they are replaced in the text before reading.
std::string replace_lone_surrogates(const std::string& raw) {
  auto surrogate_at = [&](std::size_t i, unsigned lo, unsigned hi) {
    if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return false;
    unsigned value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = raw[k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value >= lo && value <= hi;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\') {
      out += raw[i++];
      continue;
    }
    if (surrogate_at(i, 0xD800, 0xDBFF)) {
      if (surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
        out.append(raw, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
    } else if (surrogate_at(i, 0xDC00, 0xDFFF)) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(raw, i, 2);  // any other escape, including "\\\\"
      i += 2;
    }
  }
  return out;
}

// Entries whose expected result follows UTS #46 where libidn2 (IDNA2008 with
// the TR46 mapping) decides otherwise. Keyed by input.
const std::map<std::string, std::string>& idna_exceptions() {
  // U+2603 SNOWMAN is valid under UTS #46 but DISALLOWED by IDNA2008, which
  // libidn2 enforces on every U-label even in its TR46 mode.
  static const std::map<std::string, std::string> list = {
      {"ftp://%e2%98%83", "symbol U+2603 refused by libidn2 (IDNA2008 DISALLOWED)"},
      {"https://%e2%98%83", "symbol U+2603 refused by libidn2 (IDNA2008 DISALLOWED)"},
  };
  return list;
}

std::string describe(const Url& u) {
  std::ostringstream out;
  out << "href=" << u.href() << " protocol=" << u.scheme() << ": username=" << u.username()
      << " password=" << u.password() << " host=" << u.host() << " hostname=" << u.hostname()
      << " port=" << (u.port() ? std::to_string(*u.port()) : "") << " pathname=" << u.pathname()
      << " search=" << u.search() << " hash=" << u.hash() << " origin=" << u.origin();
  return out.str();
}

// Returns "" when the entry passes, else what went wrong.
std::string check_entry(const nlohmann::json& entry) {
  const std::string input = entry.at("input").get<std::string>();
  const bool expect_failure = entry.value("failure", false);

  Result<Url, ParseError> base = Err{ParseError{"no base"}};
  const bool has_base = entry.contains("base") && !entry.at("base").is_null();
  if (has_base) {
    base = parse(entry.at("base").get<std::string>());
    if (!base) {
      return expect_failure ? "" : "base failed to parse: " + base.error().reason;
    }
  }
  auto parsed = parse(input, has_base ? &*base : nullptr);
  if (expect_failure) {
    return parsed ? "expected failure, got " + describe(*parsed) : "";
  }
  if (!parsed) return "unexpected failure: " + parsed.error().reason;
  const Url& u = *parsed;
  const std::pair<const char*, std::string> actual[] = {
      {"href", u.href()},
      {"protocol", std::string(u.scheme()) + ":"},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"host", u.host()},
      {"hostname", std::string(u.hostname())},
      {"port", u.port() ? std::to_string(*u.port()) : ""},
      {"pathname", u.pathname()},
      {"search", u.search()},
      {"hash", u.hash()},
      {"origin", u.origin()},
  };
  std::string problems;
  for (const auto& [key, value] : actual) {
    if (!entry.contains(key)) continue;
    const auto expected = entry.at(key).get<std::string>();
    if (expected != value) problems += std::string(key) + ": expected \"" + expected + "\" got \"" + value + "\"; ";
  }
  return problems;
}

TEST(UrlConformance, PublicTestDataPasses) {
  const std::string path = std::string(ONDRIX_SHARED_DIR) + "/data/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << path;
  std::stringstream raw;
  raw << file.rdbuf();
  const auto data = nlohmann::json::parse(replace_lone_surrogates(raw.str()));
  ASSERT_TRUE(data.is_array());

  std::size_t total = 0;
  std::size_t passed = 0;
  std::size_t excepted_seen = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;  // comments
    ++total;
    const auto input = entry.at("input").get<std::string>();
    const auto problem = check_entry(entry);
    const auto exception = idna_exceptions().find(input);
    if (problem.empty()) {
      ++passed;
      EXPECT_EQ(exception, idna_exceptions().end()) << "listed as an exception but passes: " << input;
    } else if (exception != idna_exceptions().end()) {
      ++excepted_seen;
    } else {
      ADD_FAILURE() << "input \"" << input << "\" base "
                    << (entry.contains("base") ? entry.at("base").dump() : "null") << ": " << problem;
    }
  }
  ASSERT_GT(total, 0u);
  // Every listed exception must still be in the data, so the list cannot rot.
  EXPECT_EQ(excepted_seen, idna_exceptions().size());
  const double rate = static_cast<double>(passed) / static_cast<double>(total);
  EXPECT_GE(rate, 0.99) << passed << " of " << total << " entries pass";
  std::cout << "[ conformance ] " << passed << " of " << total << " entries pass\n";
}

// Parsing an address's own href must give the same href back: what we store
// as "the final address written in full" has to read back unchanged.
TEST(UrlConformance, HrefReparsesToItself) {
  const std::string path = std::string(ONDRIX_SHARED_DIR) + "/data/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << path;
  std::stringstream raw;
  raw << file.rdbuf();
  const auto data = nlohmann::json::parse(replace_lone_surrogates(raw.str()));
  std::size_t checked = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    Result<Url, ParseError> base = Err{ParseError{"no base"}};
    if (entry.contains("base") && !entry.at("base").is_null()) base = parse(entry.at("base").get<std::string>());
    auto first = parse(entry.at("input").get<std::string>(), base ? &*base : nullptr);
    if (!first) continue;
    ++checked;
    const auto href = first->href();
    auto second = parse(href);
    ASSERT_TRUE(second) << href << ": " << second.error().reason;
    EXPECT_EQ(second->href(), href);
    EXPECT_EQ(second->pathname(), first->pathname()) << href;
  }
  EXPECT_GT(checked, 0u);
}

// --- What a crawler meets --------------------------------------------------

struct ResolveCase {
  const char* base;
  const char* input;
  const char* expected;  // nullptr: must fail
};

TEST(UrlResolve, CrawlerReferences) {
  const ResolveCase cases[] = {
      // Relative references: the last segment of the base is dropped unless
      // the base ends in '/'.
      {"http://example.com/dir/page.html", "other.html", "http://example.com/dir/other.html"},
      {"http://example.com/dir/", "other.html", "http://example.com/dir/other.html"},
      {"http://example.com/dir", "other.html", "http://example.com/other.html"},
      {"http://example.com", "other.html", "http://example.com/other.html"},
      {"http://example.com/dir/page.html", "sub/x/", "http://example.com/dir/sub/x/"},
      {"http://example.com/dir/page.html", "/root.html", "http://example.com/root.html"},
      {"https://example.com/dir/page.html", "//cdn.example.net/lib.js", "https://cdn.example.net/lib.js"},
      // Dot segments, plain and percent-encoded; the root is never left.
      {"http://example.com/a/b/c.html", "../up.html", "http://example.com/a/up.html"},
      {"http://example.com/a/b/", "../", "http://example.com/a/"},
      {"http://example.com/a/b/c.html", "../../../../x", "http://example.com/x"},
      {"http://example.com/a/b/c.html", "%2e%2e/x", "http://example.com/a/x"},
      {"http://example.com/a/b/c.html", ".%2E/%2e/x", "http://example.com/a/x"},
      {"http://example.com/a/b/c.html", "./", "http://example.com/a/b/"},
      {"http://example.com/a/b/c.html", "..", "http://example.com/a/"},
      {nullptr, "http://example.com/a/./b/../c/%2e%2E/d", "http://example.com/a/d"},
      {nullptr, "http://example.com/a/..%2fb", "http://example.com/a/..%2fb"},  // an encoded '/' is data
      // Query-only, fragment-only and empty references.
      {"http://example.com/a/b?old=1#frag", "?q=1", "http://example.com/a/b?q=1"},
      {"http://example.com/a/b?old=1#frag", "#top", "http://example.com/a/b?old=1#top"},
      {"http://example.com/a/b?old=1#frag", "", "http://example.com/a/b?old=1"},
      {"http://example.com/a/b?old=1#frag", "?", "http://example.com/a/b?"},
      // Backslashes are slashes in special schemes only.
      {"http://example.com/a/b", "\\\\other.example\\x\\y", "http://other.example/x/y"},
      {nullptr, "http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {nullptr, "foo://example.com/a\\b", "foo://example.com/a\\b"},
      {nullptr, "foo://example.com\\a", nullptr},  // not a separator, so part of the host
      // Host case, default ports, port syntax.
      {nullptr, "HTTP://WWW.Example.COM/Path", "http://www.example.com/Path"},
      {nullptr, "http://example.com:80/", "http://example.com/"},
      {nullptr, "https://example.com:443/x", "https://example.com/x"},
      {nullptr, "ws://example.com:80/", "ws://example.com/"},
      {nullptr, "ftp://example.com:21/", "ftp://example.com/"},
      {nullptr, "https://example.com:80/", "https://example.com:80/"},
      {nullptr, "http://example.com:0000000080/", "http://example.com/"},
      {nullptr, "http://example.com:/", "http://example.com/"},
      {nullptr, "http://example.com:65536/", nullptr},
      {nullptr, "http://example.com:8o/", nullptr},
      {nullptr, "http://Bücher.Example/", "http://xn--bcher-kva.example/"},
      // IPv4 in its forms, IPv6 literals.
      {nullptr, "http://0x7f.1/", "http://127.0.0.1/"},
      {nullptr, "http://2130706433/", "http://127.0.0.1/"},
      {nullptr, "http://0177.0.0.01/", "http://127.0.0.1/"},
      {nullptr, "http://4294967295/", "http://255.255.255.255/"},
      {nullptr, "http://4294967296/", nullptr},
      {nullptr, "http://99999999999999999999999999/", nullptr},
      {nullptr, "http://1.2.3.256/", nullptr},
      {nullptr, "http://example.0x1/", nullptr},
      {nullptr, "http://[2001:DB8:0:0:0:0:0:1]:8080/p", "http://[2001:db8::1]:8080/p"},
      {nullptr, "http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {nullptr, "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {nullptr, "http://[::1]/", "http://[::1]/"},
      {nullptr, "http://[::1/", nullptr},
      {nullptr, "http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      // User info.
      {nullptr, "http://user:p%40ss@example.com/", "http://user:p%40ss@example.com/"},
      {nullptr, "http://us er:pa:ss@example.com/", "http://us%20er:pa%3Ass@example.com/"},
      {nullptr, "http://a@b@example.com/", "http://a%40b@example.com/"},
      {nullptr, "http://:@example.com/", "http://example.com/"},
      {nullptr, "http://user@/", nullptr},
      // Spaces, tabs, newlines and characters that need encoding.
      {nullptr, "  http://exa\tmple.com/pa\nth\r\n ", "http://example.com/path"},
      {nullptr, "http://example.com/a b?c d'e#f g", "http://example.com/a%20b?c%20d%27e#f%20g"},
      {nullptr, "http://example.com/ü?ü#ü", "http://example.com/%C3%BC?%C3%BC#%C3%BC"},
      {nullptr, "http://exa mple.com/", nullptr},
      {nullptr, "http://example.com%2F.evil/", nullptr},
      {nullptr, "http://ü%00.example/", nullptr},  // a NUL must not cut the name short
      // Schemes without authority, and no base.
      {nullptr, "mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"mailto:x@y", "other", nullptr},
      {nullptr, "page.html", nullptr},
      {nullptr, "file:///C:/dir/../x", "file:///C:/x"},
      {nullptr, "file://localhost/etc/hosts", "file:///etc/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\" base " + (c.base ? c.base : "none"));
    auto got = c.base ? parse(c.input, std::string_view(c.base)) : parse(c.input);
    if (!c.expected) {
      EXPECT_FALSE(got) << "parsed as " << got->href();
      if (!got) {
        EXPECT_FALSE(got.error().reason.empty());
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(got->href(), c.expected);
  }
}

TEST(UrlComponents, FullAddress) {
  auto u = parse("HTTPS://User:Pa%20ss@Example.COM:8443/p/a/t/h?query=1#frag");
  ASSERT_TRUE(u) << u.error().reason;
  EXPECT_EQ(u->href(), "https://User:Pa%20ss@example.com:8443/p/a/t/h?query=1#frag");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pa%20ss");
  EXPECT_EQ(u->host(), "example.com:8443");
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u->port_or_default(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u->pathname(), "/p/a/t/h");
  EXPECT_EQ(u->search(), "?query=1");
  EXPECT_EQ(u->hash(), "#frag");
  EXPECT_EQ(u->query(), std::optional<std::string_view>("query=1"));
  EXPECT_EQ(u->fragment(), std::optional<std::string_view>("frag"));
  EXPECT_EQ(u->origin(), "https://example.com:8443");
  EXPECT_TRUE(u->is_special());
  EXPECT_TRUE(u->has_credentials());
  EXPECT_TRUE(u->has_host());
  EXPECT_FALSE(u->has_opaque_path());
}

TEST(UrlComponents, EmptyAndAbsentQueryAndFragment) {
  auto marks = parse("http://h/p?#");
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->href(), "http://h/p?#");
  EXPECT_EQ(marks->search(), "");
  EXPECT_EQ(marks->hash(), "");
  EXPECT_EQ(marks->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(marks->fragment(), std::optional<std::string_view>(""));

  auto none = parse("http://h/p");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);
  EXPECT_FALSE(none->has_credentials());
  EXPECT_EQ(none->port(), std::nullopt);

  auto opaque = parse("mailto:a@b.example?subject=x");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->pathname(), "a@b.example");
  EXPECT_EQ(opaque->origin(), "null");
  EXPECT_FALSE(opaque->is_special());
}

TEST(UrlComponents, PortOrDefault) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"http://h/", 80},     {"https://h/", 443},    {"ws://h/", 80},         {"wss://h/", 443},
      {"ftp://h/", 21},      {"http://h:8080/", 8080}, {"file:///x", std::nullopt},
      {"foo://h/", std::nullopt}, {"foo://h:99/", 99},
  };
  for (const auto& [input, expected] : cases) {
    auto u = parse(input);
    ASSERT_TRUE(u) << input;
    EXPECT_EQ(u->port_or_default(), expected) << input;
  }
}

TEST(UrlOrigin, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://example.com/a", "http://EXAMPLE.com:80/b?q", true},
      {"https://example.com/", "https://example.com:443/x#y", true},
      {"http://example.com/", "https://example.com/", false},
      {"http://example.com/", "http://example.com:8080/", false},
      {"http://example.com/", "http://www.example.com/", false},
      {"http://u:p@example.com/", "http://example.com/", true},
      {"blob:https://example.com/uuid", "https://example.com/", true},
      {"blob:file:///x", "file:///x", false},
      {"file:///a", "file:///a", false},  // opaque origins never match
      {"foo://h/", "foo://h/", false},
  };
  for (const auto& c : cases) {
    auto a = parse(c.a);
    auto b = parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(*b, *a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(UrlComponents, WithoutFragment) {
  auto u = parse("http://h/p?q#frag");
  ASSERT_TRUE(u);
  const Url bare = u->without_fragment();
  EXPECT_EQ(bare.href(), "http://h/p?q");
  EXPECT_EQ(u->href(), "http://h/p?q#frag");  // the original is untouched
  EXPECT_FALSE(bare == *u);
  Url copy = *u;
  copy.clear_fragment();
  EXPECT_TRUE(copy == bare);
  EXPECT_EQ(copy.fragment(), std::nullopt);
}

TEST(UrlParse, BaseGivenAsText) {
  auto ok = parse("../x", std::string_view("http://h/a/b/c"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->href(), "http://h/a/x");

  auto bad_base = parse("x", std::string_view("not a url"));
  ASSERT_FALSE(bad_base);
  EXPECT_NE(bad_base.error().reason.find("base"), std::string::npos) << bad_base.error().reason;

  // An absolute input does not need the base, but a broken base is still refused.
  auto absolute = parse("http://h/", std::string_view("::"));
  EXPECT_FALSE(absolute);
}

// Bytes off the wire are not always UTF-8; each invalid sequence reads as U+FFFD.
TEST(UrlParse, InvalidUtf8BecomesReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/a\xC3", "http://h/a%EF%BF%BD"},                        // truncated at the end
      {"http://h/\xE2\x82x", "http://h/%EF%BF%BDx"},                    // one subpart, one U+FFFD
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // encoded surrogate
      {"http://h/\xC0\xAF", "http://h/%EF%BF%BD%EF%BF%BD"},               // overlong '/'
      {"http://h/?\xF0\x9F\x98\x80", "http://h/?%F0%9F%98%80"},           // valid 4-byte stays
  };
  for (const auto& [input, expected] : cases) {
    auto u = parse(input);
    ASSERT_TRUE(u) << expected;
    EXPECT_EQ(u->href(), expected);
  }
  EXPECT_FALSE(parse("http://\xFF.example/"));
  EXPECT_FALSE(parse("http://%FF.example/"));
}

}  // namespace
}  // namespace ondrix::url
