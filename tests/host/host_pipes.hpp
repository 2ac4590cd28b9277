// ondrix-host on pipes, spoken to as a browser speaks to it: each message is a 32-bit
// length in the machine's order (little-endian here) and then the JSON text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/argv.hpp"

namespace ondrix::testing {

inline std::string frame(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

class HostPipes {
 public:
  HostPipes() = default;
  HostPipes(const HostPipes&) = delete;
  HostPipes& operator=(const HostPipes&) = delete;
  ~HostPipes() { stop(); }

  // Starts `program` with exactly `env` ("KEY=VALUE" each); false when it cannot start.
  bool start(const std::string& program, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    std::vector<char*> envp = c_strings(env);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const int rc = ::posix_spawn(&pid, path.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    ::close(out[1]);
    to_host = in[1];
    from_host = out[0];
    if (rc != 0) {
      pid = -1;
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    close_input();
    close_output();
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_host, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (to_host >= 0) ::close(to_host);
    to_host = -1;
  }
  void close_output() {
    if (from_host >= 0) ::close(from_host);
    from_host = -1;
  }

  // Exactly n bytes, or what came before the end of the output or the deadline.
  std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{from_host, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t got = ::read(from_host, buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // One reply frame's body; nothing when the output ends or the deadline passes first.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout) {
    const std::string prefix = read_bytes(4, timeout);
    if (prefix.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(prefix[i])) << (8 * i);
    std::string body = read_bytes(n, timeout);
    if (body.size() < n) return std::nullopt;
    return body;
  }

  pid_t pid = -1;
  int to_host = -1;
  int from_host = -1;
};

}  // namespace ondrix::testing
