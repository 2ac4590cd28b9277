// Cuts the bytes a socket connection delivers into request lines. Plain text work, kept
// apart from the connection coroutine so that it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrix::ipc {

// The longest request line, LF included; the request text proper is at most 1 MiB.
inline constexpr std::size_t kMaxLineBytes = 1'048'577;
// The longest reply line ondrix-host reads, LF included: a longer one never reaches the
// extension.
inline constexpr std::size_t kMaxReplyLineBytes = 1'048'576;

class LineReader {
 public:
  enum class Kind {
    line,       // a complete line: `text` holds it without its LF
    need_more,  // no complete line yet
    too_long,   // `max_line` bytes arrived without an LF: the connection cannot go on
  };
  struct Next {
    Kind kind = Kind::need_more;
    std::string text;  // invalid UTF-8 replaced (U+FFFD)
  };

  explicit LineReader(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next line of what has arrived; bytes past it stay for the following call.
  Next next();
  // Bytes of an unfinished line are held (the peer is in the middle of a line).
  bool inside_line() const { return !pending_.empty(); }

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;  // the bytes of pending_ known to hold no LF
};

}  // namespace ondrix::ipc
