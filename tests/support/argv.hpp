// The null-ended pointer arrays that exec and posix_spawn take for argv and envp.
#pragma once

#include <string>
#include <vector>

namespace ondrix::testing {

// Points into `text`, which must outlive the result unchanged; the callee only reads.
inline std::vector<char*> c_strings(const std::vector<std::string>& text) {
  std::vector<char*> out;
  out.reserve(text.size() + 1);
  for (const auto& s : text) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace ondrix::testing
