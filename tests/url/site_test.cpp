#include "url/site.hpp"

#include <gtest/gtest.h>

namespace ondrix::url {
namespace {

TEST(Site, RegistrableDomainByTheSuffixList) {
  const struct {
    const char* host;
    const char* site;
  } cases[] = {
      {"www.example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {"example.com", "example.com"},
      {"cdn.example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},  // a public suffix is its own site
      {"a.localhost", "a.localhost"},
      {"cdn.a.localhost", "a.localhost"},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]", "[::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_of(c.host), c.site) << c.host;
}

TEST(Site, SameSiteCompares) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://a.localhost:81/x", "https://cdn.a.localhost/y", true},
      {"http://a.localhost/x", "http://b.localhost/x", false},
      {"https://www.example.co.uk/", "https://img.example.co.uk/", true},
      {"https://example.co.uk/", "https://other.co.uk/", false},
      {"http://127.0.0.1:1/", "http://127.0.0.1:2/", true},
      {"http://127.0.0.1/", "http://127.0.0.2/", false},
      {"http://0.1/", "http://127.0.0.1/", false},  // IP addresses are never cut to a "domain"
      {"http://localhost/", "http://a.localhost/", false},
      {"http://h.example.com/", "not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_site(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(Site, CredentialsStayOnTheirSiteOtherHeadersGoEverywhere) {
  const HeaderList headers{{"Referer", "http://a.localhost/page"},
                           {"cookie", "id=1"},
                           {"User-Agent", "ua"},
                           {"AUTHORIZATION", "Basic eDp5"},
                           {"Proxy-Authorization", "Basic cDpx"},
                           {"Accept", "*/*"}};
  EXPECT_EQ(headers_for(headers, "http://a.localhost/x", "http://cdn.a.localhost/y"), headers);
  EXPECT_EQ(headers_for(headers, "http://a.localhost/x", "http://b.localhost/y"),
            (HeaderList{
                {"Referer", "http://a.localhost/page"}, {"User-Agent", "ua"}, {"Accept", "*/*"}}));
  // An address that does not parse is no site of the origin's.
  EXPECT_EQ(headers_for(headers, "http://a.localhost/x", "::").size(), 3u);
}

// What came over TLS never crosses the wire in clear, whatever the site.
TEST(Site, CredentialsOfAnHttpsAddressNeverGoToHttp) {
  const HeaderList headers{{"Cookie", "id=1"},
                           {"authorization", "Bearer t"},
                           {"Proxy-Authorization", "Basic cDpx"},
                           {"Referer", "https://a.localhost/page"}};
  const HeaderList without{{"Referer", "https://a.localhost/page"}};
  const struct {
    const char* origin;
    const char* target;
    bool credentials;
  } cases[] = {
      {"https://127.0.0.1:1/x", "http://127.0.0.1:2/y", false},
      {"https://a.localhost/x", "http://a.localhost/y", false},
      {"HTTPS://a.localhost/x", "http://cdn.a.localhost/y", false},
      {"https://a.localhost/x", "https://cdn.a.localhost/y", true},
      {"http://a.localhost/x", "https://a.localhost/y", true},
      {"http://a.localhost/x", "http://a.localhost/y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentials_may_go(c.origin, c.target), c.credentials) << c.origin << " " << c.target;
    EXPECT_EQ(headers_for(headers, c.origin, c.target), c.credentials ? headers : without)
        << c.origin << " " << c.target;
  }
}

}  // namespace
}  // namespace ondrix::url
