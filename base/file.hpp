// Reading a small file whole, safely against what may stand in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrix::file {

// The whole content of a regular file; nothing when it is missing, is not a regular file
// (a FIFO in its place never blocks the call) or cannot be read.
std::optional<std::string> read_regular(const std::filesystem::path& path);

}  // namespace ondrix::file
