// The socket's basket requests over a real per-user socket: an add from the extension,
// a get, a request with a repeated key, and a send whose loopback file is downloaded
// through the batch add into the bench's manager.
#include <gtest/gtest.h>

#include "apps/desktop/basket/apply.hpp"
#include "apps/desktop/browser/add_items.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::testing {
namespace {

// The program's basket arm: basket::apply over the shared basket, the emitter and the
// batch add of the bench's manager.
class BasketDelegate : public RecordingDelegate {
 public:
  explicit BasketDelegate(basket::Context context) : context_(std::move(context)) {}
  json::Value basket(basket::BasketOp op) override { return basket::apply(context_, std::move(op)); }

 private:
  basket::Context context_;
};

class BasketSocket : public CommandBench {
 protected:
  BasketSocket() {
    start();
    file_server.add("/v.bin", Resource::random(3000, 7));
    basket::Context context;
    context.basket = basket::Basket::load(box / "roaming/basket.json");
    context.events = emitter;
    context.add_items = [this](const ipc::AddRequest& r) { return ipc::add_items(add_target(), r); };
    basket = context.basket;
    delegate = std::make_shared<BasketDelegate>(std::move(context));
    auto listener = ipc::Listener::bind(box / "sock");
    EXPECT_TRUE(listener.ok());
    server = ipc::Server::serve(rt.executor(), std::move(listener).value(), delegate);
    fd = connect_to(box / "sock");
  }
  ~BasketSocket() override {
    if (fd >= 0) ::close(fd);
    server->stop();
    EXPECT_TRUE(wait_until([&] { return server->finished(); }));
  }
  std::string ask(const std::string& line) {
    EXPECT_TRUE(send_all(fd, line + "\n"));
    return read_line(fd);
  }
  // The same for replies of a megabyte: one request at a time, so nothing follows the LF.
  std::string ask_long(const std::string& line) {
    EXPECT_TRUE(send_all(fd, line + "\n"));
    std::string reply;
    char buffer[65536];
    while (reply.empty() || reply.back() != '\n') {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
  }

  TestServer file_server;
  std::shared_ptr<basket::Basket> basket;
  std::shared_ptr<BasketDelegate> delegate;
  std::shared_ptr<ipc::Server> server;
  int fd = -1;
};

constexpr const char* kConfig = R"("config":{"capture":true,"extensions":["zip",""],"language":"en"})";

TEST_F(BasketSocket, AddGetAndSendOfALoopbackFile) {
  const std::string url = file_server.url("/v.bin");
  std::string reply = ask(R"({"type":"basket","op":"add","name":" Clip ","pageTitle":"Show","choice":{"url":")" + url +
                          R"(","kind":"file","ext":"bin","label":"hd"}})");
  ASSERT_EQ(basket->items().size(), 1u) << reply;
  const auto item = basket->items()[0];
  EXPECT_EQ(reply, std::string("{") + kConfig + R"(,"count":1,"items":[{"added":)" + std::to_string(item.added) +
                       R"(,"choice":{"ext":"bin","kind":"file","label":"hd","url":")" + url + R"("},"id":")" + item.id +
                       R"(","name":"Clip","pageTitle":"Show","pageUrl":null}],"ok":true})" + "\n");
  ASSERT_EQ(windows->named("basket").size(), 1u);
  EXPECT_EQ(windows->named("basket")[0].target, "*");

  reply = ask(R"({"type":"basket","op":"get"})");
  EXPECT_NE(reply.find(R"("count":1,)"), std::string::npos) << reply;

  reply = ask(R"({"type":"basket","op":"rename","id":"x","name":"a","name":"b"})");
  EXPECT_EQ(reply, std::string(R"({)") + kConfig + R"(,"error":"requête invalide : duplicate field `name`","ok":false})" + "\n");
  reply = ask(R"({"type":"basket","op":"remove","id":"nope"})");
  EXPECT_EQ(reply, std::string(R"({)") + kConfig + R"(,"error":"item not found in the basket","ok":false})" + "\n");

  const auto videos = box / "Videos";
  reply = ask(R"({"type":"basket","op":"send","dir":")" + videos.string() + R"("})");
  EXPECT_EQ(reply, std::string("{") + kConfig + R"(,"count":0,"items":[],"ok":true})" + "\n");
  EXPECT_TRUE(basket->items().empty());
  ASSERT_TRUE(wait_until([&] {
    auto list = manager->list();
    return list.size() == 1 && list[0].status == manager::ItemStatus::Completed;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(read_whole_file(videos / "Clip.bin"), Resource::random(3000, 7).body);
  basket->save_and_wait();
  EXPECT_EQ(read_whole_file(box / "roaming/basket.json"), "[]");
}

// The host reads a reply line of at most 1 MiB, LF included. A basket whose items carry
// long cookie headers outgrows it: each reply drops the header pairs and says so, and
// the operation still takes effect.
TEST_F(BasketSocket, RepliesPastTheHostsCapDropTheHeaderPairs) {
  const std::string cookie(110 * 1024, 'c');  // nine fit, ten do not
  const auto add = [&](int n) {
    return ask_long(R"({"type":"basket","op":"add","name":"v)" + std::to_string(n) +
                    R"(","choice":{"url":"http://127.0.0.1/)" + std::to_string(n) +
                    R"(.mp4","kind":"file","ext":"mp4","headers":[["Cookie",")" + cookie +
                    R"("],["Referer","http://127.0.0.1/"]]}})");
  };
  for (int n = 0; n < 9; ++n) {
    const std::string reply = add(n);
    ASSERT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.find(R"("truncated")"), std::string::npos) << "a reply that fits is whole";
  }
  ASSERT_EQ(basket->items().size(), 9u);

  std::vector<std::string> replies{add(9), ask_long(R"({"type":"basket","op":"get"})")};
  replies.push_back(ask_long(R"({"type":"basket","op":"rename","id":")" + basket->items()[0].id +
                             R"(","name":"first"})"));
  replies.push_back(
      ask_long(R"({"type":"basket","op":"remove","id":")" + basket->items()[1].id + R"("})"));
  for (std::size_t n = 0; n < replies.size(); ++n) {
    const std::string& line = replies[n];
    ASSERT_FALSE(line.empty()) << "reply " << n;
    EXPECT_LE(line.size(), ipc::kMaxReplyLineBytes) << "reply " << n;
    ASSERT_EQ(line.back(), '\n') << "reply " << n;
    auto parsed = json::parse_strict(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed.ok()) << "reply " << n << ": " << parsed.error();
    const json::Value& v = *parsed;
    EXPECT_EQ(v.value("ok", false), true) << "reply " << n;
    // Ten items are past the cap; after the removal nine fit again, whole.
    const bool cut = n < 3;
    EXPECT_EQ(v.value("truncated", false), cut)
        << "reply " << n << " of " << line.size() << " bytes";
    EXPECT_TRUE(v.contains("config")) << "reply " << n;
    const std::size_t count = cut ? 10 : 9;
    EXPECT_EQ(v.value("count", 0u), count) << "reply " << n;
    ASSERT_TRUE(v.contains("items") && v.at("items").is_array()) << "reply " << n;
    ASSERT_EQ(v.at("items").size(), count) << "reply " << n;
    for (const auto& item : v.at("items")) {
      EXPECT_EQ(item.at("choice").at("headers").size(), cut ? 0u : 2u) << "reply " << n;
      EXPECT_EQ(item.at("choice").at("kind"), "file");
    }
  }
  // Every operation took effect; the basket itself keeps the headers.
  const auto items = basket->items();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].name, "first");
  EXPECT_EQ(items.back().name, "v9");
  EXPECT_TRUE(items[0].choice.at("headers").at(0).at(1) == cookie);
}

}  // namespace
}  // namespace ondrix::testing
