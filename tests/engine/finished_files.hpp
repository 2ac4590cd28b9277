// The names of a download folder other than the download's side files (".part", state).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/files.hpp"

namespace ondrix::download {

inline std::vector<std::string> finished_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(files::kPartSuffix) || name.ends_with(files::kStateSuffix)) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace ondrix::download
