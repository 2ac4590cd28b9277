#include "apps/desktop/ipc/lines.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ondrix::ipc {

LineReader::Next LineReader::next() {
  // Only the first max_line_ bytes may hold the LF: a longer line is refused even when
  // its end has arrived in the same read.
  const std::size_t limit = std::min(pending_.size(), max_line_);
  if (const auto lf = std::string_view(pending_).substr(0, limit).find('\n', scanned_); lf != std::string_view::npos) {
    Next line{Kind::line, text::decode_lossy(std::string_view(pending_).substr(0, lf))};
    pending_.erase(0, lf + 1);
    scanned_ = 0;
    return line;
  }
  scanned_ = limit;
  if (pending_.size() >= max_line_) return Next{Kind::too_long, {}};
  return Next{};
}

}  // namespace ondrix::ipc
