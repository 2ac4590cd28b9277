// The basket command: its `op` reader's refusals, basket::apply's reply passed through
// (also when "ok" is false), and a basket.json that reads only in part.
#include <gtest/gtest.h>

#include <future>

#include "apps/desktop/basket/basket.hpp"
#include "tests/desktop/commands/bench.hpp"

namespace ondrix::testing {
namespace {

// Adds a basket stored in the sandbox to the command bench. load() must run before call("basket"),
// because it is what hands the basket to the registry.
class BasketCommand : public CommandBench {
 protected:
  // An empty text means no file at all, as on a first start. A given text is written before
  // Basket::load, which reads it. start() comes before registry is used.
  void load(const std::string& text = "") {
    file = box / "roaming/basket.json";
    if (!text.empty()) box.write_file("roaming/basket.json", text);
    start();
    basket = basket::Basket::load(file);
    registry->manage(basket);
  }
  json::Value op(const std::string& text) {
    json::Value args = json::Value::object();
    // The text is parsed, so the command receives a JSON value under "op", not a string holding
    // JSON.
    args["op"] = json::Value::parse(text);
    return args;
  }
  std::filesystem::path file;
  std::shared_ptr<basket::Basket> basket;
};

TEST_F(BasketCommand, UnreadableOperationsAreTheCommandsError) {
  load();
  struct Case {
    const char* op;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {R"("get")", "invalid type: string \"get\""},
           {R"({"op":"GET"})", "unknown variant `GET`"},
           {R"({"id":"a"})", "missing field `op`"},
           {R"({"op":"move","id":"a","to":-1})", "invalid value: integer `-1`"},
           {R"({"op":"number","pattern":"x","start":1})", "missing field `digits`"},
       }) {
    auto out = call("basket", op(c.op));
    ASSERT_FALSE(out.ok()) << c.op;
    // Only the start of the message is compared; whatever follows the reason is left open.
    EXPECT_TRUE(out.error().starts_with(std::string("invalid args `op` for command `basket`: ") + c.reason)) << out.error();
  }
  EXPECT_EQ(call("basket").error(), "invalid args `op` for command `basket`: command basket missing required key op");
  // A refused op neither creates the file nor sends an event.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(windows->named("basket").empty());
}

TEST_F(BasketCommand, RepliesWhatTheBasketAnswers) {
  load();
  auto out = call("basket", op(R"({"op":"add","name":"n","choice":{"url":"https://v.example/a","label":"hd"}})"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value()["count"], 1);
  // Taken from the reply, since the basket chooses the id itself.
  const std::string id = out.value()["items"][0]["id"];
  out = call("basket", op(R"({"op":"rename","id":"nope","name":"x"})"));
  ASSERT_TRUE(out.ok()) << "a refused operation is a reply";
  EXPECT_EQ(out.text(), R"({"error":"item not found in the basket","ok":false})");
  // The same operation in its array form: the name first, then the id and the new name in order.
  out = call("basket", op(R"(["rename",")" + id + R"(","renamed"])"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value()["items"][0]["name"], "renamed");
  // The add and the accepted rename each send an event; the refused rename sends none.
  EXPECT_EQ(windows->named("basket").size(), 2u);
  EXPECT_EQ(windows->named("basket").back().target, "*");
}

TEST_F(BasketCommand, APartlyReadableFileKeepsItsReadableItemsAndIsKeptAsBad) {
  const std::string text = R"([
  {"id":"1-0","name":"kept","choice":{"url":"https://v.example/a"},"pageUrl":null,"pageTitle":null,"added":1},
  {"id":"2-1","name":"no added","choice":{"url":"https://v.example/b"}}
])";
  load(text);
  auto out = call("basket", op(R"({"op":"get"})"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()["count"], 1);
  EXPECT_EQ(out.value()["items"][0]["name"], "kept");
  // The bad file is a copy with the full original text, so the dropped item can still be recovered
  // by hand.
  EXPECT_EQ(read_whole_file(file.string() + ".bad"), text);
  EXPECT_EQ(read_whole_file(file), text) << "get writes nothing";
  ASSERT_TRUE(call("basket", op(R"({"op":"clear"})")).ok());
  // Waits for the write, as the file may not be updated yet when the command replies.
  basket->save_and_wait();
  EXPECT_EQ(read_whole_file(file), "[]");
  EXPECT_EQ(read_whole_file(file.string() + ".bad"), text);
}

// The program's blocking pool of one thread, which a test can hold.
class BasketOnThePool : public BasketCommand {
 protected:
  // Set in the constructor so that it is in place before load() calls start().
  BasketOnThePool() { blocking = &pool; }
  asio::thread_pool pool{1};
};

// The basket's operations (a send resolves and makes folders) run on the manager's blocking
// pool, not on the window's thread: with that pool held busy, the command waits for it.
TEST_F(BasketOnThePool, TheCommandWaitsForItsPool) {
  load();
  std::promise<void> gate;
  // Occupies the pool's only thread until the gate opens; work posted later has to queue behind
  // it.
  asio::post(pool, [held = gate.get_future().share()] { held.wait(); });
  auto reply = std::async(std::launch::async, [&] { return call("basket", op(R"({"op":"get"})")); });
  // An EXPECT, not an ASSERT: returning here would leave the gate shut, and the destructor of
  // reply would wait forever.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered while its pool was busy";
  // Must come before reply.get(), which would otherwise block for good.
  gate.set_value();
  const auto out = reply.get();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value()["count"], 0);
}

}  // namespace
}  // namespace ondrix::testing
