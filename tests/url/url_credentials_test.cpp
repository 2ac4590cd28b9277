#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrix::url {
namespace {

Url parsed(std::string_view text) {
  auto u = parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

struct CredentialCase {
  const char* base;
  const char* user;
  const char* password;
  const char* href;
};

TEST(UrlCredentials, SettersPercentEncodeWithTheUserinfoSet) {
  const CredentialCase cases[] = {
      {"http://h:8080", "alice", "", "http://alice@h:8080/"},
      {"http://h:8080", "alice", "s3cret", "http://alice:s3cret@h:8080/"},
      // Every character of the userinfo set beyond the path set.
      {"http://h/", "a@b:c/d;e=f", "[x]^|\\", "http://a%40b%3Ac%2Fd%3Be%3Df:%5Bx%5D%5E%7C%5C@h/"},
      // The standard leaves "%" itself alone.
      {"socks5h://10.0.0.2:1080", "u", "p w#?%", "socks5h://u:p%20w%23%3F%@10.0.0.2:1080"},
      // Characters left as they are: unreserved and a few sub-delimiters.
      {"https://h/", "a-b._~!$&'()*+,", "", "https://a-b._~!$&'()*+,@h/"},
      // Non-ASCII text as UTF-8 bytes, each encoded.
      {"http://h/", "\xc3\xa9", "\xe2\x82\xac", "http://%C3%A9:%E2%82%AC@h/"},
      // Bytes that are not UTF-8 become U+FFFD first.
      {"http://h/", "a\xff", "", "http://a%EF%BF%BD@h/"},
  };
  for (const auto& c : cases) {
    Url u = parsed(c.base);
    EXPECT_TRUE(u.set_username(c.user));
    EXPECT_TRUE(u.set_password(c.password));
    EXPECT_EQ(u.href(), c.href) << c.base << " " << c.user;
    // What the setters wrote reads back as the same address.
    auto again = parse(u.href());
    ASSERT_TRUE(again) << u.href();
    EXPECT_EQ(again->username(), u.username());
    EXPECT_EQ(again->password(), u.password());
  }
}

TEST(UrlCredentials, AddressesWithoutACredentialPlaceRefuseThem) {
  for (const char* text : {"file:///etc/x", "mailto:a@b", "data:text/plain,x", "sc:/path"}) {
    Url u = parsed(text);
    const std::string before = u.href();
    EXPECT_FALSE(u.set_username("u")) << text;
    EXPECT_FALSE(u.set_password("p")) << text;
    EXPECT_EQ(u.href(), before);
    EXPECT_FALSE(u.has_credentials());
  }
}

TEST(UrlCredentials, ReplacingAndClearing) {
  Url u = parsed("http://old:pw@h/");
  EXPECT_TRUE(u.set_password(""));
  EXPECT_EQ(u.href(), "http://old@h/");
  EXPECT_TRUE(u.set_username(""));
  EXPECT_EQ(u.href(), "http://h/");
  EXPECT_FALSE(u.has_credentials());
  // A password without a user name is still written, with an empty user.
  EXPECT_TRUE(u.set_password("p"));
  EXPECT_EQ(u.href(), "http://:p@h/");
}

}  // namespace
}  // namespace ondrix::url
