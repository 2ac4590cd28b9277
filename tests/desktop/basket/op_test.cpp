/*
 * Turns JSON into basket operations through `read_op` and checks either the alternative held by
 * the resulting variant or the words of the error. Most cases start as text and go through the
 * `read` helper, which parses strictly before `read_op` sees the value. The last test hands over a
 * `Members` list directly, because such a list can hold the same key twice.
 */
#include "apps/desktop/basket/op.hpp"

#include <gtest/gtest.h>

namespace ondrix::basket {
namespace {

// Malformed JSON throws, which keeps a mistake in a test's own text apart from a refusal by
// `read_op`, returned as an error.
Result<BasketOp, std::string> read(const char* text) {
  auto v = json::parse_strict(text);
  if (!v) throw std::runtime_error(v.error());
  return read_op(v.value());
}

TEST(ReadOp, AcceptedForms) {
  EXPECT_TRUE(std::holds_alternative<Get>(read(R"({"op":"get"})").value()));
  // Members an operation does not use are ignored whatever their type.
  EXPECT_TRUE(std::holds_alternative<Clear>(read(R"({"op":"clear","url":1})").value()));

  // A null choice counts as present. The reader only asks that the field exists; `basket::apply`
  // is what refuses it later, as "invalid quality".
  auto add = read(R"({"op":"add","name":"x","choice":null})");
  ASSERT_TRUE(add);
  const auto& a = std::get<Add>(add.value());
  EXPECT_EQ(a.name, "x");
  EXPECT_TRUE(a.choice.is_null());
  EXPECT_FALSE(a.page_url);
  EXPECT_FALSE(a.page_title);

  auto full = read(R"({"pageTitle":"T","choice":{"url":"https://a","b":[1]},"name":" n ","pageUrl":"https://p","op":"add"})");
  ASSERT_TRUE(full);
  const auto& f = std::get<Add>(full.value());
  // The name arrives with its blanks, since trimming belongs to `basket::apply`.
  EXPECT_EQ(f.name, " n ");
  EXPECT_EQ(f.choice["b"][0], 1);
  EXPECT_EQ(f.page_url, "https://p");
  EXPECT_EQ(f.page_title, "T");

  // "op" may come after the fields it governs, so the members cannot be read in one pass that
  // expects it first.
  auto op_last = read(R"({"id":"7-0","op":"remove"})");
  ASSERT_TRUE(op_last);
  EXPECT_EQ(std::get<Remove>(op_last.value()).id, "7-0");

  // The largest 64-bit value must arrive exactly, without a detour through a floating-point
  // number.
  auto move = read(R"({"op":"move","id":"a","to":18446744073709551615})");
  ASSERT_TRUE(move);
  EXPECT_EQ(std::get<Move>(move.value()).to, UINT64_MAX);

  auto number = read(R"({"op":"number","pattern":"x","start":4294967295,"digits":2})");
  ASSERT_TRUE(number);
  EXPECT_EQ(std::get<Number>(number.value()).start, 4294967295u);

  EXPECT_FALSE(std::get<Send>(read(R"({"op":"send"})").value()).dir);
  EXPECT_FALSE(std::get<Send>(read(R"({"op":"send","dir":null})").value()).dir);
  // An empty folder is kept as an empty string, distinct from an absent or null one.
  EXPECT_EQ(std::get<Send>(read(R"({"op":"send","dir":""})").value()).dir, "");

  // The array form gives the operation's name first and then its fields by position: id, then
  // name.
  auto array = read(R"(["rename","1-0","new"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<Rename>(array.value()).name, "new");
}

TEST(ReadOp, RefusedWithTheReadersWords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"GET"})", "unknown variant `GET`, expected one of `get`, `add`, `rename`, `move`, `remove`, `number`, `clear`, `send`"},
      {R"({"op":"list"})", "unknown variant `list`"},
      {R"({"id":"a"})", "missing field `op`"},
      {R"({"op":"add","choice":{}})", "missing field `name`"},
      {R"({"op":"add","name":"x"})", "missing field `choice`"},
      {R"({"op":"move","id":"a","to":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"move","id":"a","to":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"move","id":"a","to":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"op":"number","pattern":"x","start":4294967296,"digits":2})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"number","pattern":"x","start":1})", "missing field `digits`"},
      {R"({"op":"rename","id":null,"name":"x"})", "invalid type: null, expected a string"},
      {R"({"op":"add","name":"x","choice":1,"pageUrl":3})", "invalid type: integer `3`, expected a string"},
      {R"({"op":true})", "invalid type: boolean `true`, expected a string"},
      {R"("get")", "invalid type: string \"get\", expected an object"},
      {R"(null)", "invalid type: null, expected an object"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    // Only the start is compared, so most cases can leave out the end of a long message, such as
    // the list of known operations.
    EXPECT_TRUE(r.error().starts_with(expected)) << text << " -> " << r.error();
  }
}

TEST(ReadOp, RepeatedKeysOnTheSocketRoad) {
  Members twice = {{"op", "rename"}, {"id", "a"}, {"name", "x"}, {"name", "y"}};
  auto r = read_op(twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `name`");
  // Repeating "op" is refused even when both values agree, while the unknown "x" below may repeat
  // with different ones.
  Members op_twice = {{"op", "get"}, {"op", "get"}};
  EXPECT_FALSE(read_op(op_twice));
  Members ignored_twice = {{"op", "get"}, {"x", 1}, {"x", 2}};
  EXPECT_TRUE(read_op(ignored_twice));
}

}  // namespace
}  // namespace ondrix::basket
