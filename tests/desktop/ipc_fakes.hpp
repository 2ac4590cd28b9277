// A recording ipc::Delegate and small blocking socket helpers for the socket tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/ipc.hpp"

namespace ondrix::testing {

class RecordingDelegate : public ipc::Delegate {
 public:
  void show_main_window() override {
    std::lock_guard lock(mutex);
    ++shows;
  }
  void handle_cli(main::CliArgs args) override {
    std::lock_guard lock(mutex);
    clis.push_back(std::move(args));
  }
  json::Value config() override {
    return json::Value{{"language", "fr"}, {"extensions", {"zip", ""}}, {"capture", true}};
  }
  std::string translate(std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& args) override {
    std::string text = key == "ipc.badMessage"   ? "message trop grand ou incomplet"
                       : key == "ipc.badRequest" ? "requ\xc3\xaate invalide : {e}"
                                                 : std::string(key);
    for (const auto& [name, value] : args) {
      const std::string placeholder = "{" + name + "}";
      if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    }
    return text;
  }

  int show_count() {
    std::lock_guard lock(mutex);
    return shows;
  }
  std::vector<main::CliArgs> cli_calls() {
    std::lock_guard lock(mutex);
    return clis;
  }

 private:
  std::mutex mutex;
  int shows = 0;
  std::vector<main::CliArgs> clis;
};

// A blocking client connection; -1 when the connect fails.
inline int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including the next LF; what is read when the stream ends first.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// True when the peer has closed: the next read gives end of stream.
inline bool at_eof(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace ondrix::testing
