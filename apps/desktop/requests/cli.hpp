// The command line of ondrix-desktop: at most one download request (an address, a
// folder, a file name and four switches), and its JSON form on the per-user socket.
//
// Values are stored as typed (no trimming, no check); they are checked where the request
// is applied. Parsing never fails: unknown arguments are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::main {

struct CliArgs {
  std::optional<std::string> url;
  std::optional<std::string> dir;
  std::optional<std::string> filename;
  bool silent = false;
  bool queue_only = false;
  bool start_queue = false;
  bool minimized = false;

  // `args` are the process arguments without the program's own path. An argument that
  // is not valid UTF-8 is read with each invalid sequence replaced by U+FFFD, so the
  // record is always valid text for its JSON form.
  static CliArgs parse(const std::vector<std::string>& args);
  static CliArgs parse(int argc, const char* const* argv);  // skips argv[0]

  // True when no text is present and every switch is false.
  bool is_empty() const;

  // The seven keys in field order; absent texts are null.
  json::Value to_json() const;
  // Reads the seven keys as the "cli" request carries them: texts may be null or absent,
  // switches absent (false) or booleans. Other keys are left to the caller (e.g. "type").
  static Result<CliArgs, std::string> from_json(const json::Value& object);

  bool operator==(const CliArgs&) const = default;
};

}  // namespace ondrix::main
