/*
 * Starts server programs for tests on loopback ports the kernel picks, and ends them with the
 * objects that own them. A peer's constructor hands start_peer a lambda that turns ports into an
 * argument vector, writing a configuration file first where the program needs one. start_peer
 * spawns that vector as a ChildProcess and polls the ports until they accept, beginning again with
 * new ports when an attempt fails. The constructor then keeps the process and the ports of the
 * attempt that succeeded. On the way down, ChildProcess signals the process group before it reaps
 * the leader, an order that keeps the group id from being reused too early.
 */
#include "tests/support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/fd.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace ondrix::testing {

namespace fs = std::filesystem;

namespace {

// The wait applies to one attempt, so a peer that stays alive but never accepts costs 5 tries of 5
// s, plus the time stop() takes after each, before start_peer throws.
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr int kStartTries = 5;
// Wraps every peer so that the kernel kills it if the test process dies without running
// destructors (a crash or a kill by the test runner): it must never outlive the test.
constexpr const char* kPdeathWrapper = "/usr/bin/setpriv";

using Fd = UniqueFd;

// Takes the port in host byte order; port 0 asks bind for a free one.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only at the flush, as on a
  // full disk, is reported too.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Starts a peer with `make_argv(ports)` until it accepts on every port, retrying with
// fresh ports when it exits (a port taken meanwhile) or does not come up in time.
std::unique_ptr<ChildProcess> start_peer(
    const std::string& name, std::size_t port_count,
    const std::function<std::vector<std::string>(const std::vector<std::uint16_t>&)>& make_argv,
    const fs::path& output, std::vector<std::uint16_t>& ports) {
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    ports.clear();
    // free_loopback_port() has closed its socket by the time it returns, so two calls may give the
    // same number; repeats are dropped until there are port_count different ports.
    while (ports.size() < port_count) {
      const std::uint16_t p = free_loopback_port();
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    // make_argv runs again on each attempt, so a configuration it writes always names the current
    // ports.
    auto child = std::make_unique<ChildProcess>(make_argv(ports), output);
    const bool up = wait_until(
        [&] {
          // An exited child also ends the wait, to save the rest of the 5 s. That makes `up` true
          // for a dead peer, which is why running() is asked once more below.
          if (!child->running()) return true;
          for (auto p : ports) {
            if (!accepts_connections(p)) return false;
          }
          return true;
        },
        kStartWait);
    if (up && child->running()) return child;
    // The failed peer is gone before the next attempt rewrites the configuration and uses the same
    // files.
    child->stop();
  }
  // The output file is opened for appending, so this text holds what the failed attempts printed,
  // one after another. If it cannot be read, the error is still thrown, with an empty log.
  std::string log;
  try {
    log = read_whole_file(output);
  } catch (const std::exception&) {
  }
  throw std::runtime_error(name + " did not start: " + log);
}

std::vector<std::string> wrapped(std::vector<std::string> argv) {
  // setpriv replaces itself with the peer through exec, so the pid that ChildProcess holds is the
  // peer's own. The "--" keeps setpriv from taking the peer's options, such as "-p", as its own.
  std::vector<std::string> out = {kPdeathWrapper, "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

}  // namespace

// The port is reserved only while the socket is open, and `fd` closes on return. Another process
// may take it before the peer binds, a case start_peer handles by retrying.
std::uint16_t free_loopback_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(addr.sin_port);
}

// The probe is a real connection, closed at once without a request, so the peer may log it.
bool accepts_connections(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr = loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const fs::path& output_file) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argument vector");
  std::vector<char*> args = ondrix::testing::c_strings(argv);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  const std::string out = output_file.empty() ? std::string("/dev/null") : output_file.string();
  // File actions run in the order they are added: descriptor 1 must be open before it is copied to
  // 2, and closing from 3 upwards comes last, so that the child inherits none of the test's other
  // files.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals pass through exec. Without this reset, a test process that blocks
  // or ignores SIGTERM would start peers that do not react to the SIGTERM of stop().
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which lets stop() signal the whole
  // group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno. For a wrapped peer this covers
  // only the start of setpriv; a missing peer binary shows up as an early exit in start_peer.
  if (rc != 0) {
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ < 0 || reaped_) return false;
  // WNOWAIT leaves an exited leader as a zombie: its pid, and so the group id, stays
  // reserved until stop() has signalled the group and reaped it.
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 whether or not the child has exited. si_pid tells the two
  // apart: it stays 0 while there is nothing to report.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

// Leaves pid_ at -1, so a second call, such as the destructor's after an explicit stop(), returns
// at once and cannot signal a pid that has since been reused.
void ChildProcess::stop() {
  if (pid_ < 0) return;
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    if (!wait_until([&] { return !running(); }, std::chrono::seconds(3))) {
      ::kill(-pid_, SIGKILL);
    }
    // Helpers left in the group go too, while the leader's zombie still holds the id.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // A signal handled by the test may interrupt waitpid; giving up then would leave the zombie
    // behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
}

// nginx -----------------------------------------------------------------------------------

Nginx::Nginx(NginxOptions options) : sandbox_("ondrix-nginx") {
  root_ = options.root.empty() ? sandbox_.make_dir("root") : options.root;
  if (options.https) {
    // Only the pointer is kept, so a certificate passed in must outlive this object. Without https
    // it stays null, and certificate(), which dereferences it, must not be called.
    certificate_ = options.certificate ? options.certificate : &shared_certificate();
  }
  const fs::path base = sandbox_.path();
  // nginx opens its log files but does not create their folder, so "logs" has to exist before the
  // start.
  for (const char* dir : {"body", "proxy", "fastcgi", "uwsgi", "scgi", "logs"}) {
    sandbox_.make_dir(dir);
  }
  const fs::path conf = base / "nginx.conf";
  const fs::path output = base / "nginx.out";
  std::vector<std::uint16_t> ports;
  process_ = start_peer(
      "nginx", options.https ? 2 : 1,
      [&](const std::vector<std::uint16_t>& p) {
        std::string c;
        // One process only: nothing to orphan, and the kill of the group ends it all.
        c += "master_process off;\nworker_processes 1;\n";
        // nginx ignores the user directive, with a warning, unless it is started as root.
        if (::geteuid() == 0) c += "user root root;\n";
        c += "pid " + (base / "nginx.pid").string() + ";\n";
        c += "error_log " + error_log().string() + " info;\n";
        c += "events { worker_connections 256; }\n";
        c += "http {\n";
        c += "  access_log " + access_log().string() + ";\n";
        c += "  client_body_temp_path " + (base / "body").string() + ";\n";
        c += "  proxy_temp_path " + (base / "proxy").string() + ";\n";
        c += "  fastcgi_temp_path " + (base / "fastcgi").string() + ";\n";
        c += "  uwsgi_temp_path " + (base / "uwsgi").string() + ";\n";
        c += "  scgi_temp_path " + (base / "scgi").string() + ";\n";
        c += "  default_type application/octet-stream;\n";
        // This table stands in for a mime.types file: "a.mp4" is sent as video/mp4, while an
        // extension not listed, such as ".bin", gets the default type above.
        c += "  types { text/html html htm; text/plain txt; text/css css; "
             "application/javascript js; application/json json; image/png png; "
             "image/jpeg jpg jpeg; video/mp4 mp4; application/zip zip; "
             "application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n";
        // Placed before the server blocks, so that a log format defined here can be named in
        // extra_server_config.
        c += options.extra_http_config + "\n";
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(p[0]) + ";\n";
        c += "    root " + root_.string() + ";\n" + options.extra_server_config + "\n  }\n";
        // p[1] exists only with https, when two ports were asked for.
        if (options.https) {
          c += "  server {\n    listen 127.0.0.1:" + std::to_string(p[1]) + " ssl http2;\n";
          c += "    ssl_certificate " + certificate_->cert_file().string() + ";\n";
          c += "    ssl_certificate_key " + certificate_->key_file().string() + ";\n";
          c += "    root " + root_.string() + ";\n" + options.extra_server_config + "\n  }\n";
        }
        c += "}\n";
        write_text(conf, c);
        // "daemon off;" keeps the server in the spawned process. A daemon's first process exits
        // after forking, which start_peer would take for a failed start.
        return wrapped({kBinary, "-p", base.string() + "/", "-e", error_log().string(), "-c",
                        conf.string(), "-g", "daemon off;"});
      },
      output, ports);
  http_port_ = ports[0];
  https_port_ = options.https ? ports[1] : 0;
}

// Members are destroyed in reverse order of declaration, so process_ stops the server before
// sandbox_ goes; keep process_ declared after sandbox_.
Nginx::~Nginx() = default;

std::string Nginx::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string Nginx::https_url(std::string_view path) const {
  if (https_port_ == 0) throw std::logic_error("Nginx: started without https");
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

fs::path Nginx::access_log() const { return sandbox_.path() / "logs" / "access.log"; }
fs::path Nginx::error_log() const { return sandbox_.path() / "logs" / "error.log"; }

// tinyproxy -------------------------------------------------------------------------------

Tinyproxy::Tinyproxy(TinyproxyOptions options) : sandbox_("ondrix-tinyproxy") {
  const fs::path conf = sandbox_.path() / "tinyproxy.conf";
  const fs::path output = sandbox_.path() / "tinyproxy.out";
  std::vector<std::uint16_t> ports;
  process_ = start_peer(
      "tinyproxy", 1,
      [&](const std::vector<std::uint16_t>& p) {
        std::string c;
        c += "Port " + std::to_string(p[0]) + "\n";
        c += "Listen 127.0.0.1\n";
        c += "Timeout 60\n";
        c += "MaxClients 64\n";
        c += "Allow 127.0.0.1\n";
        c += "LogFile \"" + log_file().string() + "\"\n";
        c += "LogLevel Info\n";
        c += "PidFile \"" + (sandbox_.path() / "tinyproxy.pid").string() + "\"\n";
        // A user without a password, or the reverse, starts a proxy that asks for no
        // authentication.
        if (!options.user.empty() && !options.password.empty()) {
          c += "BasicAuth " + options.user + " " + options.password + "\n";
        }
        write_text(conf, c);
        // "-d" keeps tinyproxy in the foreground, so the child being watched is the proxy itself.
        return wrapped({kBinary, "-d", "-c", conf.string()});
      },
      output, ports);
  port_ = ports[0];
}

Tinyproxy::~Tinyproxy() = default;

// Credentials are left out; a test that set them has to supply them itself.
std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
fs::path Tinyproxy::log_file() const { return sandbox_.path() / "tinyproxy.log"; }

// A log that cannot be read, for instance because it does not exist yet, counts as empty, so a
// test can poll this without handling exceptions.
std::string Tinyproxy::log() const {
  try {
    return read_whole_file(log_file());
  } catch (const std::exception&) {
    return {};
  }
}

// microsocks ------------------------------------------------------------------------------

Microsocks::Microsocks(MicrosocksOptions options) : sandbox_("ondrix-microsocks") {
  const fs::path output = sandbox_.path() / "microsocks.out";
  std::vector<std::uint16_t> ports;
  process_ = start_peer(
      "microsocks", 1,
      [&](const std::vector<std::uint16_t>& p) {
        // microsocks takes its settings from the command line, so a retry needs only a new
        // argument vector and no file.
        std::vector<std::string> argv = {kBinary, "-i", "127.0.0.1", "-p", std::to_string(p[0])};
        if (!options.user.empty() && !options.password.empty()) {
          argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
        }
        return wrapped(std::move(argv));
      },
      output, ports);
  port_ = ports[0];
}

Microsocks::~Microsocks() = default;

// As with Tinyproxy::url(), the user and password are not part of the address.
std::string Microsocks::url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

}  // namespace ondrix::testing
