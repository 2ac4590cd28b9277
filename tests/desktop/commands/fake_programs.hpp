// Fake programs first on PATH for the command tests: each records its arguments, one
// line per run ("[a][b]"), and exits as told.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/env.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::testing {

class FakePrograms {
 public:
  explicit FakePrograms(const Sandbox& box)
      : dir_(box.make_dir("fake-bin")),
        path_(std::map<std::string, std::optional<std::string>>{{"PATH", dir_.string() + ":/usr/bin:/bin"}}) {}

  // A program `name` that logs its arguments, writes `err` to standard error and exits
  // with `code`.
  void add(const std::string& name, int code = 0, const std::string& err = "") {
    const auto file = dir_ / name;
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log(name).string() +
                         "'\necho >> '" + log(name).string() + "'\n";
    if (!err.empty()) script += "printf '%s' '" + err + "' >&2\n";
    script += "exit " + std::to_string(code) + "\n";
    write(file, script);
    ::chmod(file.c_str(), 0755);
  }
  std::filesystem::path log(const std::string& name) const { return dir_ / (name + ".log"); }
  // The runs so far, one line each.
  std::vector<std::string> runs(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(log(name), ec)) return out;
    std::string text = read_whole_file(log(name));
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  bool wait_runs(const std::string& name, std::size_t n) {
    return wait_until([&] { return runs(name).size() >= n; }, std::chrono::seconds(10));
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + p.string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::filesystem::path dir_;
  ScopedEnv path_;
};

}  // namespace ondrix::testing
