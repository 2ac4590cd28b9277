#include "media/ytdlp_proxy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/block_on.hpp"

namespace ondrix::ytdlp {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The extractor's start: the answer in force for `target`, then its arguments.
void add_proxy_args(runtime::ProcessOptions& cmd, std::string target) {
  runtime::Runtime rt(1, 1);
  proxy_args(cmd, runtime::testing::block_on(rt.executor(), resolve_proxy(std::move(target))));
}

void install(std::string answer) {
  set_proxy_resolver(std::make_shared<const ProxyResolver>(
      [answer = std::move(answer)](std::string_view) { return answer; }));
}

// The resolver is process-wide: every test here installs what it needs. The very first
// test of the binary checks the "nothing installed yet" state, so it must run first.
TEST(YtdlpProxy, A_NothingIsAddedBeforeAResolverIsInstalled) {
  ASSERT_EQ(proxy_resolver(), nullptr);
  runtime::ProcessOptions cmd;
  cmd.argv = {"yt-dlp", "-J"};
  add_proxy_args(cmd, "https://video.example/watch");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"yt-dlp", "-J"}));
  EXPECT_TRUE(cmd.env.empty());
}

TEST(YtdlpProxy, AnswersWithoutCredentialsGoOnTheCommandLine) {
  for (const char* answer : {"", "http://127.0.0.1:3128", "socks5h://10.0.0.2:1080", "p3:3128"}) {
    install(answer);
    runtime::ProcessOptions cmd;
    cmd.argv = {"yt-dlp"};
    add_proxy_args(cmd, "https://video.example/watch");
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"yt-dlp", "--proxy", answer})) << answer;
    EXPECT_TRUE(cmd.env.empty()) << answer;
  }
}

TEST(YtdlpProxy, TheResolverSeesTheTarget) {
  set_proxy_resolver(std::make_shared<const ProxyResolver>([](std::string_view target) {
    return target.find("direct.example") != std::string_view::npos ? std::string()
                                                                   : std::string("http://p:1");
  }));
  runtime::ProcessOptions a;
  add_proxy_args(a, "https://direct.example/v");
  runtime::ProcessOptions b;
  add_proxy_args(b, "https://other.example/v");
  EXPECT_EQ(a.argv, (std::vector<std::string>{"--proxy", ""}));
  EXPECT_EQ(b.argv, (std::vector<std::string>{"--proxy", "http://p:1"}));
}

TEST(YtdlpProxy, CredentialsNeverReachTheCommandLine) {
  const std::string answer = "socks5h://alice:s%40cret@127.0.0.1:1080";
  install(answer);
  runtime::ProcessOptions cmd;
  cmd.argv = {"/usr/bin/env"};
  cmd.stdout_mode = runtime::Stdio::Capture;
  add_proxy_args(cmd, "https://video.example/watch");
  for (const auto& arg : cmd.argv) EXPECT_EQ(arg.find("s%40cret"), std::string::npos) << arg;
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/usr/bin/env"}));

  // The real child sees the address in the standard variables, and our own no_proxy is
  // emptied so it cannot route the target around the proxy.
  ::setenv("no_proxy", "video.example", 1);
  runtime::Runtime rt(2, 1);
  auto out = runtime::testing::block_on(rt.executor(), runtime::run_process(cmd));
  ::unsetenv("no_proxy");
  ASSERT_TRUE(out) << out.error().message;
  const std::string& env = out->out;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY"}) {
    EXPECT_NE(env.find(std::string(name) + "=" + answer + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(env.find("\nno_proxy=\n"), std::string::npos);
  EXPECT_EQ(env.find("no_proxy=video.example"), std::string::npos);
}

// A lookup beside the resolver is what an extractor's start awaits.
TEST(YtdlpProxy, ALookupBesideTheResolverIsAwaited) {
  set_proxy_resolver(std::make_shared<const ProxyResolver>([](std::string_view) { return "blocking:1"; }),
                     std::make_shared<const ProxyLookup>([](std::string target) -> asio::awaitable<std::string> {
                       co_return "awaited:" + std::to_string(target.size());
                     }));
  runtime::ProcessOptions cmd;
  add_proxy_args(cmd, "https://x/");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"--proxy", "awaited:10"}));
}

TEST(YtdlpProxy, ReplacingTheResolverReleasesTheOldOne) {
  auto first = std::make_shared<const ProxyResolver>([](std::string_view) { return "a:1"; });
  std::weak_ptr<const ProxyResolver> watch = first;
  set_proxy_resolver(std::move(first));
  ASSERT_FALSE(watch.expired());
  install("b:2");
  EXPECT_TRUE(watch.expired());
  runtime::ProcessOptions cmd;
  add_proxy_args(cmd, "https://x/");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"--proxy", "b:2"}));
}

}  // namespace
}  // namespace ondrix::ytdlp
