// The per-user socket of ondrix-desktop: its name, the first instance's listening socket,
// the server that answers one JSON request per line, and the "show" and "cli" requests.
//
// The socket is private to the user: it lives in $XDG_RUNTIME_DIR, else in
// /tmp/ondrix-<uid>/, a 0700 folder that must belong to the user. The server refuses
// peers of another uid (SO_PEERCRED). Who serves the socket is decided by an exclusive
// lock on "<socket>.lock" beside it: whoever holds the lock owns the path, so a socket
// file found while holding the lock is stale (left by a crashed instance) and is replaced.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/basket/op.hpp"
#include "apps/desktop/requests/request.hpp"
#include "apps/desktop/requests/cli.hpp"
#include "apps/desktop/ipc/lines.hpp"
#include "apps/desktop/ipc/pipe_name.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace ondrix::ipc {

struct Error {
  enum class Code {
    already_running,     // another live instance holds the lock or serves the path
    folder_not_private,  // the socket folder is not ours, or is open to others
    not_a_socket,        // something other than a socket sits at the socket path
    path_too_long,       // the path does not fit a Unix socket address
    system,              // a system call failed
  };
  Code code = Code::system;
  std::string message;  // a system error reads "<text> (os error <code>)"
};

// The Unix time in seconds of the last request read cleanly that is neither "show" nor
// "cli" (the browser extension's last contact); 0: none since the program started.
extern std::atomic<std::uint64_t> LAST_SEEN;

// Once the first byte of a request line has arrived, the whole line must arrive within
// this time, or the connection is closed unanswered: a peer that stalls (or drips) in
// the middle of a line would otherwise hold its connection and buffer for ever. A
// connection idle between lines is left open (the host keeps one across messages).
inline constexpr std::chrono::milliseconds kLineTimeLimit{10'000};

// Makes sure `folder` exists, is a real folder (not a link) owned by this user and open
// to nobody else. Our own fallback folder (/tmp/ondrix-<uid>) is created 0700 and has
// its mode tightened when needed; any other folder with group/other access is refused.
Result<void, Error> ensure_private_folder(const std::filesystem::path& folder);

// True when the peer of the connected Unix socket `fd` runs under our effective uid.
bool peer_is_same_user(int fd);

// The first instance's bound, listening socket and the lock that makes the path ours.
// Destroying it removes the socket file (when it is still ours) and releases the lock.
class Listener {
 public:
  // Takes the lock, checks the folder, replaces a stale socket, binds and listens.
  // Fails with already_running when another instance holds the lock or answers on the path.
  static Result<Listener, Error> bind(const std::filesystem::path& socket_path);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_; }
  // Hands the listening descriptor over (the caller closes it); the lock and the
  // removal of the socket file on destruction stay with this object.
  int release_socket();

 private:
  Listener() = default;
  void reset();

  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// What the requests need of the rest of the program. Called from runtime threads, from
// several connections at once: implementations are thread-safe and do not block for long
// (window work is posted to the window thread).
class Delegate {
 public:
  virtual ~Delegate() = default;
  // Shows, restores and focuses window `main`.
  virtual void show_main_window() = 0;
  // Applies a command line handed over by a second start.
  virtual void handle_cli(main::CliArgs args) = 0;
  // A copy of the current settings.
  virtual settings::Settings settings() = 0;
  // The text of a message key in the current language; each {name} of `args` replaced.
  virtual std::string translate(std::string_view key,
                                const std::vector<std::pair<std::string, std::string>>& args) = 0;
  // Sends an event (compact JSON payload) to the window `main` alone; nothing without it.
  virtual void emit_to_main(std::string_view event, const std::string& payload) = 0;
  // The batch add of an "add" request (add_items.hpp); its reply object. May wait on the
  // disk: the dispatcher calls it on blocking_pool().
  virtual json::Value add_items(const AddRequest& request) = 0;
  // Shows the folder dialog titled `title` (owned by window `main` when it exists) and
  // waits for it without blocking other connections; nothing when cancelled or when no
  // dialog could be shown.
  virtual asio::awaitable<std::optional<std::string>> pick_folder(std::string title) = 0;
  // The media options of an "options" request (media_options.hpp), its reply without
  // "config"; the default answers as handle_other.
  virtual asio::awaitable<json::Value> media_options(OptionsRequest request);
  // One basket operation (basket::apply); its reply, to which the dispatcher adds
  // "config". The default answers that the request is not served. May wait on the disk
  // (a send makes folders): the dispatcher calls it on blocking_pool().
  virtual json::Value basket(basket::BasketOp op);
  // Where add_items() and basket() run, off the connection's thread; null: on it.
  virtual asio::thread_pool* blocking_pool() { return nullptr; }
  // Requests this program does not serve yet (none today): the default answers with the
  // bad-request reply naming the kind.
  virtual asio::awaitable<json::Value> handle_other(const Request& request);
};

// The "config" object: "capture" (captureEnabled), "extensions" (captureExtensions cut at
// every single space, empty pieces kept) and "language" (the catalogue's current code).
json::Value config_object(const settings::Settings& s, const std::string& language);

// `reply` with the key "config" set from delegate.settings() and the current language.
json::Value with_config(json::Value reply, Delegate& delegate);

// The reply to one request text (a line without its LF). Never fails: a fault gives a
// reply whose "ok" is false. Stamps LAST_SEEN for every request read cleanly but "show"
// and "cli".
asio::awaitable<json::Value> handle_request(std::string text, Delegate& delegate);

// The items of a "capture-links" event for the kept links of a batch: each link's
// headers are those of a capture with the batch's page as referrer, its user agent and
// the cookie stored under the link's origin.
json::Value link_items(const std::vector<Link>& links, const std::optional<std::string>& page_url,
                       const std::optional<std::string>& user_agent, const CookieMap& cookies);

// The reply line: compact JSON with keys in ascending byte order, then LF.
std::string reply_line(const json::Value& reply);

// The server loop on the first instance's socket: accepts clients (refusing other
// users), serves each connection in a task of its own, one reply line per request line,
// in order. A line longer than kMaxLineBytes gets the bad-message reply and ends the
// connection; a line not complete within `line_time_limit` of its first byte ends it
// unanswered.
//
// Threads: every task runs on the given executor (a multi-thread io_context is fine:
// the acceptor and each connection have a strand of their own).
// Shutdown: stop() closes the listening socket and every open connection; the tasks end
// soon after on the executor, and finished() turns true when the last one has ended.
// The Listener (lock and socket file) is released when the last task ends.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> serve(asio::any_io_executor executor, Listener listener,
                                       std::shared_ptr<Delegate> delegate,
                                       std::chrono::milliseconds line_time_limit = kLineTimeLimit);
  void stop();
  bool finished() const;
  const std::filesystem::path& path() const { return listener_.path(); }

  struct Connection;
  Server(asio::any_io_executor executor, Listener listener, std::shared_ptr<Delegate> delegate,
         std::chrono::milliseconds line_time_limit = kLineTimeLimit);
  ~Server();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handle_connection(std::shared_ptr<Connection> connection);
  void task_started();
  void task_ended();

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::local::stream_protocol::acceptor acceptor_;
  Listener listener_;
  std::shared_ptr<Delegate> delegate_;
  std::chrono::milliseconds line_time_limit_;

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;
  int tasks_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace ondrix::ipc
