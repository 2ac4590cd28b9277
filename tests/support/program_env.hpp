// The environment for a real ondrix-desktop (and what it starts) inside a sandbox: this
// process's variables with the configuration, data, runtime and home folders moved into
// the sandbox, so that no test touches the user's files, socket or bus.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

extern char** environ;

namespace ondrix::testing {

// Creates config/ondrix, data, run (0700) and Downloads in the sandbox.
inline std::map<std::string, std::string> program_env(const Sandbox& box, const std::string& language = "fr") {
  namespace fs = std::filesystem;
  for (const char* dir : {"config/ondrix", "data", "run", "Downloads"}) fs::create_directories(box / dir);
  fs::permissions(box / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["XDG_CONFIG_HOME"] = (box / "config").string();
  env["XDG_DATA_HOME"] = (box / "data").string();
  env["XDG_RUNTIME_DIR"] = (box / "run").string();
  env["HOME"] = box.path().string();
  env["LANGUAGE"] = language;
  return env;
}

// "NAME=value" lines for posix_spawn's envp.
inline std::vector<std::string> env_lines(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace ondrix::testing
