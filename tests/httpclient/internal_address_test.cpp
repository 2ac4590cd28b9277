// The tables of what lies inside the user's machine or networks: the IPv4-compatible
// block among the addresses, and the names only those networks answer, as a proxy
// resolves them.
#include "httpclient/internal_address.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "httpclient/client.hpp"

namespace ondrix::httpclient {
namespace {

TEST(IsInternal, TheIpv4CompatibleBlock) {
  const std::pair<const char*, bool> cases[] = {
      {"::7f00:1", true},       {"::127.0.0.1", true}, {"::a00:1", true}, {"::808:808", true},
      {"::ffff:ffff", true},    {"::1:0:0", false},    {"::1:0:0:0", false},
      {"0:0:0:0:1::7f00:1", false}, {"100::7f00:1", false},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(is_internal_address(in), out) << in;
}

TEST(IsInternalName, LocalZonesAndSingleLabels) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},      {"LOCALHOST.", true},       {"x.localhost", true},   {"a.b.localhost.", true},
      {"intranet", true},       {"nas.", true},             {"", true},              {".", true},
      {"printer.local", true},  {"db.internal", true},      {"nas.home.arpa", true}, {"router.LAN", true},
      // Neighbours that are ordinary names on the Internet.
      {"localhost.example", false}, {"notlocalhost.com", false}, {"mylocal.com", false},
      {"local.example", false},     {"internal.example.org", false}, {"home.arpa.example", false},
      {"lan.example", false},       {"planlan.com", false},    {"example.com", false}, {"cdn.example.co.uk.", false},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(is_internal_name(in), out) << '"' << in << '"';
}

// Direct, the address the name resolved to decides; through a proxy, the target's host as
// written: its literal, or the name's zone.
TEST(ReachesInternal, AddressesDirectNamesThroughAProxy) {
  struct Case {
    const char* address;
    bool through_proxy;
    bool internal;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},
      {"::ffff:192.168.1.2", false, true},
      {"93.184.216.34", false, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"2606:2800:220:1::", true, false},
      {"localhost", true, true},
      {"app.localhost", true, true},
      {"nas", true, true},
      {"printer.local", true, true},
      {"db.internal", true, true},
      {"nas.home.arpa", true, true},
      {"router.lan", true, true},
      {"media.example", true, false},
      {"localhost.example", true, false},
      // A name is never what a direct connection reports; were it so, its address decides.
      {"localhost", false, false},
  };
  for (const auto& c : cases) {
    ConnectAttempt attempt;
    attempt.url = "http://x/";
    attempt.address = c.address;
    attempt.through_proxy = c.through_proxy;
    EXPECT_EQ(reaches_internal(attempt), c.internal)
        << c.address << (c.through_proxy ? " through a proxy" : "");
  }
}

}  // namespace
}  // namespace ondrix::httpclient
