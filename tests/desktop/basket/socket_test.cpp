// The socket's basket requests over a real per-user socket: an add from the extension,
// a get, a request with a repeated key, and a send whose loopback file is downloaded
// through the batch add into the bench's manager.
#include <gtest/gtest.h>

#include "apps/desktop/basket/apply.hpp"
#include "apps/desktop/browser/add_items.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/desktop/ipc_fakes.hpp"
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
    context.add_items = [this](const ipc::AddRequest& r) {
      ipc::AddTarget target;
      target.manager = manager;
      target.settings = store;
      target.default_dir = downloads;
      return ipc::add_items(target, r);
    };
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
  EXPECT_EQ(read_whole_file(box / "roaming/basket.json"), "[]");
}

}  // namespace
}  // namespace ondrix::testing
