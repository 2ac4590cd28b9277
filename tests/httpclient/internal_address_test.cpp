// The tables of what lies inside the user's machine or networks: the IPv4-compatible
// block among the addresses, and the names only those networks answer, as a proxy
// resolves them.
#include "httpclient/internal_address.hpp"

#include <gtest/gtest.h>

#include <utility>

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

}  // namespace
}  // namespace ondrix::httpclient
