// The dispatcher's basket arm: the members beside "type" read as one operation, handed
// to the delegate, its reply returned with "config"; a fault of the operation is a bad
// request and reaches no basket.
#include <gtest/gtest.h>

#include "apps/desktop/ipc/ipc.hpp"
#include "engine/i18n.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"

namespace ondrix::ipc {
namespace {

// Keeps each operation for inspection and answers with a fixed reply, so anything else in the
// result was added by the dispatcher.
class BasketRecorder : public ondrix::testing::RecordingDelegate {
 public:
  json::Value basket(basket::BasketOp op) override {
    ops.push_back(std::move(op));
    return json::Value::parse(R"({"count":0,"items":[],"ok":true})");
  }
  std::vector<basket::BasketOp> ops;
};

// Runs one request to its end on the calling thread: io.run() returns once the coroutine is done,
// and get() rethrows what it threw. Sorting the members makes the reply comparable as text.
std::string reply(Delegate& delegate, std::string text) {
  asio::io_context io;
  auto f = asio::co_spawn(io, handle_request(std::move(text), delegate), asio::use_future);
  io.run();
  return json::dump_sorted(f.get(), false);
}

constexpr const char* kConfig = R"("config":{"capture":true,"extensions":["zip",""],"language":"fr"})";

TEST(BasketArm, TheOperationReachesTheBasketAndItsReplyGetsTheConfig) {
  i18n::set_language("fr");
  BasketRecorder delegate;
  // The type need not come first. The choice must arrive with its member order and number forms
  // intact, and a null pageUrl counts as none.
  EXPECT_EQ(reply(delegate, R"({"name":"Clip","type":"basket","op":"add","choice":{"url":"https://v/a","n":[1,-2,1.5,true,null]},"pageUrl":null})"),
            std::string(R"({)") + kConfig + R"(,"count":0,"items":[],"ok":true})");
  ASSERT_EQ(delegate.ops.size(), 1u);
  const auto& add = std::get<basket::Add>(delegate.ops[0]);
  EXPECT_EQ(add.name, "Clip");
  EXPECT_EQ(json::dump_compact(add.choice), R"({"url":"https://v/a","n":[1,-2,1.5,true,null]})");
  EXPECT_FALSE(add.page_url);

  struct Bad {
    const char* request;
    const char* error;  // its beginning
  };
  // A repeated member, a fractional position, a missing op and an op in the wrong case are each
  // refused while the operation is being read.
  for (const Bad& b : {Bad{R"({"type":"basket","op":"rename","id":"a","id":"b","name":"n"})", "duplicate field `id`"},
                       Bad{R"({"type":"basket","op":"move","id":"a","to":1.5})", "invalid type: floating point `1.5`"},
                       Bad{R"({"type":"basket"})", "missing field `op`"},
                       Bad{R"({"type":"basket","op":"GET"})", "unknown variant `GET`"}}) {
    // The stamp is shared by the whole process, so it is cleared to keep an earlier request from
    // hiding the result.
    LAST_SEEN.store(0);
    const json::Value got = json::Value::parse(reply(delegate, b.request));
    EXPECT_EQ(got["ok"], false) << b.request;
    EXPECT_TRUE(got.contains("config")) << b.request;
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(std::string("requ\xc3\xaate invalide : ") + b.error))
        << got["error"];
    EXPECT_EQ(LAST_SEEN.load(), 0u) << b.request << ": a request that does not read is no contact";
  }
  // The count is still 1 from the add above, so none of the four refused requests got through.
  EXPECT_EQ(delegate.ops.size(), 1u) << "a refused operation reaches no basket";
  EXPECT_EQ(reply(delegate, R"({"type":"basket","op":"get"})"),
            std::string(R"({)") + kConfig + R"(,"count":0,"items":[],"ok":true})");
  EXPECT_NE(LAST_SEEN.load(), 0u) << "a basket request that reads stamps the last contact";
}

// Without BasketRecorder's override the operation reads well but has no taker. The reply is an
// error that still carries the config.
TEST(BasketArm, WithoutABasketTheRequestIsNotServed) {
  i18n::set_language("fr");
  ondrix::testing::RecordingDelegate delegate;
  EXPECT_EQ(reply(delegate, R"({"type":"basket","op":"get"})"),
            std::string(R"({)") + kConfig + R"(,"error":"requête invalide : unsupported request `basket`","ok":false})");
}

}  // namespace
}  // namespace ondrix::ipc
