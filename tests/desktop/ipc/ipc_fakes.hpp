// A recording ipc::Delegate and small blocking socket helpers for the socket tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/ipc/ipc.hpp"

namespace ondrix::testing {

// Stands in for the application behind the ipc server: calls are recorded or answered from preset
// values, so that a test can check what a request led to. The server's threads record while the
// test's thread looks on, so the methods that hand records out take the same mutex and return
// copies. The free functions are the client side: connect_to opens a socket, send_all and
// read_line exchange lines on it, and at_eof checks for the server's close.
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
  settings::Settings settings() override {
    std::lock_guard lock(mutex);
    return current;
  }
  void emit_to_main(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  json::Value add_items(const ipc::AddRequest& request) override {
    std::lock_guard lock(mutex);
    adds.push_back(request);
    return add_reply;
  }
  // Answers after `folder_delay`, so that a test can show other connections served meanwhile.
  asio::awaitable<std::optional<std::string>> pick_folder(std::string title) override {
    {
      // The lock ends before the first co_await. Held across it, the mutex would block other calls
      // for the whole delay, and the coroutine might resume on a thread that may not unlock it.
      std::lock_guard lock(mutex);
      folder_titles.push_back(title);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(folder_delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return folder_answer;
  }
  std::string translate(std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& args) override {
    // An unknown key comes back as itself. The c after \xa9 is written \x63 because a hex escape
    // takes in every hex digit that follows it.
    std::string text = key == "ipc.badMessage"   ? "message trop grand ou incomplet"
                       : key == "ipc.badRequest" ? "requ\xc3\xaate invalide : {e}"
                       : key == "ipc.noLink"     ? "aucun lien t\xc3\xa9l\xc3\xa9\x63hargeable"
                       : key == "ipc.unsupportedUrl" ? "adresse non prise en charge"
                       : key == "ipc.basketFolder"   ? "Dossier pour le panier"
                                                 : std::string(key);
    for (const auto& [name, value] : args) {
      const std::string placeholder = "{" + name + "}";
      // Only the first occurrence of a placeholder is replaced; an argument without one is
      // ignored.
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

  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<ipc::AddRequest> add_calls() {
    std::lock_guard lock(mutex);
    return adds;
  }
  void set_settings(settings::Settings s) {
    std::lock_guard lock(mutex);
    current = std::move(s);
  }

  // Set before the server runs.
  json::Value add_reply = json::Value{{"count", 1}, {"ok", true}};
  std::optional<std::string> folder_answer;
  std::chrono::milliseconds folder_delay{0};
  std::vector<std::string> folder_titles;

 private:
  static settings::Settings initial() {
    settings::Settings s;
    s.capture_enabled = true;
    // The trailing space matters: the config replies in ipc_test.cpp are expected to list "zip"
    // and then an empty extension.
    s.capture_extensions = "zip ";
    return s;
  }
  std::mutex mutex;
  int shows = 0;
  std::vector<main::CliArgs> clis;
  settings::Settings current = initial();
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<ipc::AddRequest> adds;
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
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a write to a closed
    // peer return an error instead of raising SIGPIPE, which would end the test process.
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
  // One byte per call, so nothing after the LF is consumed and the next call starts on the next
  // line. A receive timeout also ends the loop.
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// True when the peer has closed: the next read gives end of stream.
inline bool at_eof(int fd) {
  char c;
  // A timeout or reset gives -1 and counts as false; so does a waiting byte, which is consumed.
  return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace ondrix::testing
