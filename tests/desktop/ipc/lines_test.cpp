/*
 * Checks how LineReader cuts a byte stream into lines: bytes go in through append, then next is
 * called until it answers with something other than a line. The cases vary how the bytes are split
 * over reads, the length cap, and input that is not valid UTF-8.
 */
#include "apps/desktop/ipc/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrix::ipc {
namespace {

using Kind = LineReader::Kind;

// Everything `reader` hands out until it needs more bytes or refuses a line.
std::vector<LineReader::Next> drain(LineReader& reader) {
  std::vector<LineReader::Next> out;
  for (;;) {
    LineReader::Next n = reader.next();
    const bool go_on = n.kind == Kind::line;
    // The closing need_more or too_long is kept as the last element, so the caller can see why the
    // loop ended.
    out.push_back(std::move(n));
    if (!go_on) return out;
  }
}

TEST(LineReader, LinesComeOutTheSameHoweverTheBytesArrive) {
  const std::string bytes = "{\"a\":1}\n\n{\"b\":2}\r\nhalf";
  // Step 1 cuts between the CR and its LF; the last step, the full size, delivers everything in
  // one read.
  for (std::size_t step = 1; step <= bytes.size(); ++step) {
    LineReader reader;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      reader.append(std::string_view(bytes).substr(at, step));
      for (auto& n : drain(reader)) {
        ASSERT_NE(n.kind, Kind::too_long);
        if (n.kind == Kind::line) lines.push_back(n.text);
      }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}\r"})) << "step " << step;
    EXPECT_TRUE(reader.inside_line()) << "\"half\" is held, step " << step;
  }
}

TEST(LineReader, TheCapCountsTheLfAndHoldsAcrossReads) {
  {
    LineReader reader(5);
    reader.append("abcd\nabcde");
    EXPECT_EQ(reader.next().text, "abcd");  // four bytes and the LF fit
    // Five bytes are held without an LF; with it the line would take six, past the cap of 5, so it
    // is refused without waiting for the end.
    const auto refused = reader.next();
    EXPECT_EQ(refused.kind, Kind::too_long);
  }
  {
    // The LF arrives in the read that passes the cap: still refused.
    LineReader reader(5);
    reader.append("abc");
    EXPECT_EQ(reader.next().kind, Kind::need_more);
    reader.append("de\nok\n");
    EXPECT_EQ(reader.next().kind, Kind::too_long);
  }
  {
    LineReader reader;
    reader.append(std::string(kMaxLineBytes - 1, 'x'));
    EXPECT_EQ(reader.next().kind, Kind::need_more);
    reader.append("\n");
    const auto line = reader.next();
    ASSERT_EQ(line.kind, Kind::line);
    EXPECT_EQ(line.text.size(), kMaxLineBytes - 1);
    EXPECT_FALSE(reader.inside_line());
  }
}

TEST(LineReader, InvalidUtf8IsReplacedNotPassedOn) {
  LineReader reader;
  // The literal is split so that b is not taken as another hex digit of \xFF.
  reader.append("a\xFF" "b\n");
  const auto line = reader.next();
  ASSERT_EQ(line.kind, Kind::line);
  EXPECT_EQ(line.text, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace ondrix::ipc
