// Real peers for tests: nginx, tinyproxy and microsocks started on free loopback ports.
//
// Each peer is a child process started with posix_spawn and an argument vector (no
// shell), in its own process group, with its configuration, logs, pid and temporary
// files in a Sandbox of its own. The constructor returns once the peer accepts TCP
// connections on its port(s) (bounded wait, a few tries with other ports); it throws
// std::runtime_error when the peer cannot be started. The destructor kills the whole
// process group (SIGTERM, then SIGKILL after a bounded wait) and reaps the child: a peer
// never outlives its object. Each peer runs under `setpriv --pdeathsig KILL`, so the
// kernel also kills it when the test process dies without destructors (crash, runner
// timeout); the signal follows the spawning *thread*, so construct peers on a thread that
// outlives them (the test's own). Objects are not synchronised; accessors are const and
// safe to call from several threads once constructed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace ondrix::testing {

class TestCertificate;

// A loopback TCP port that was free a moment ago (bind to port 0, read, close).
std::uint16_t free_loopback_port();
// True when `port` on 127.0.0.1 accepts a TCP connection now.
bool accepts_connections(std::uint16_t port);

// A spawned child in its own process group; killed and reaped by the destructor.
class ChildProcess {
 public:
  // argv[0] is the program path. stdout/stderr go to `output_file` (or /dev/null).
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& output_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // True while the child has not exited (an exited child is reaped by stop()).
  bool running();
  // SIGTERM to the group, bounded wait, SIGKILL, reap. Idempotent.
  void stop();

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

struct NginxOptions {
  std::filesystem::path root{};  // folder served at "/"; empty: a sandbox folder (see root())
  bool https = true;           // second server with TLS and http2 on
  const TestCertificate* certificate = nullptr;  // https without one: shared_certificate()
  std::string extra_server_config{};  // appended inside both server blocks
  std::string extra_http_config{};    // appended inside the http block (log formats and the like)
};

class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  explicit Nginx(NginxOptions options = {});
  ~Nginx();

  const std::filesystem::path& root() const { return root_; }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }  // 0 without https
  std::string http_url(std::string_view path = "/") const;
  std::string https_url(std::string_view path = "/") const;  // host 127.0.0.1
  const TestCertificate& certificate() const { return *certificate_; }
  std::filesystem::path access_log() const;
  std::filesystem::path error_log() const;

 private:
  Sandbox sandbox_;
  std::filesystem::path root_;
  const TestCertificate* certificate_ = nullptr;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct TinyproxyOptions {
  std::string user{};      // with both set: BasicAuth user password
  std::string password{};
};

class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";
  explicit Tinyproxy(TinyproxyOptions options = {});
  ~Tinyproxy();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::filesystem::path log_file() const;
  // The log's current text (requests passed show as "Request (file descriptor ...)" lines
  // naming the target).
  std::string log() const;

 private:
  Sandbox sandbox_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct MicrosocksOptions {
  std::string user{};  // with both set: username/password authentication required
  std::string password{};
};

class Microsocks {
 public:
  static constexpr const char* kBinary = "/usr/bin/microsocks";
  explicit Microsocks(MicrosocksOptions options = {});
  ~Microsocks();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "socks5://127.0.0.1:PORT"

 private:
  Sandbox sandbox_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace ondrix::testing
