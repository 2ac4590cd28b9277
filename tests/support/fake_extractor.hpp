// A stand-in for the extractor program: a python3 script that logs its arguments and its
// standard input and answers as its plan says (recorded JSON, ERROR lines, an exit code,
// nothing at all; at once or after a delay), or hangs with a child that holds the output
// pipes. The plan and the logs live in the fake's own folder, so the script's bytes (and
// its digest) stay the same while a test changes the answer.
//
// Threads: one test thread; the script itself may run several times at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/digest.hpp"

namespace ondrix::testing {

class FakeExtractor {
 public:
  // Keeps its plan and log in `dir` (created).
  explicit FakeExtractor(std::filesystem::path dir);

  // The program text, for a release server to serve.
  const std::string& script() const { return script_; }
  // Writes the program at `path`, mode 0755; returns `path`.
  std::filesystem::path install(const std::filesystem::path& path) const;

  // The next runs print `out` on standard output and `err` on standard error, then exit
  // with `exit_code`.
  void answer(const std::string& out, int exit_code = 0, const std::string& err = {}) const;
  // The next analyses take `time` before they answer (self-updates do not wait).
  void delay(std::chrono::milliseconds time) const;
  // The next runs never end by themselves; with `child`, they first start a child that
  // inherits both outputs (its pid goes to child_pid_file()).
  void hang(bool child) const;
  // The exit code of a self-update run (-U); 0 by default.
  void update_exit(int code) const;
  // Self-update runs never end by themselves; each writes its pid to child_pid_file().
  void update_hang() const;

  // The arguments of every run so far (the program path left out), in order.
  std::vector<std::vector<std::string>> calls() const;
  // What every run so far read on its standard input, in order.
  std::vector<std::string> inputs() const;
  // The pid of the hanging run's child, or of a hanging self-update.
  std::filesystem::path child_pid_file() const { return dir_ / "child.pid"; }

 private:
  void write_plan(const std::string& json) const;

  std::filesystem::path dir_;
  std::string script_;
};

// The document the extractor writes for an ordinary page whose <video> names one stream
// it did not open: no codecs at all, no height; `protocol` "http", "https" or
// "m3u8_native" as the address is a file or an HLS playlist.
std::string unknown_codecs_page(const std::string& title, const std::string& stream_url,
                                const std::string& protocol);

}  // namespace ondrix::testing
