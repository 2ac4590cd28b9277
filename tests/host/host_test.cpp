/*
 * Runs a real copy of ondrix-host as a child process and checks what it replies on its output and
 * what it writes to the per-user socket; one test calls the error text functions directly. A
 * message goes from exchange through the pipes into the host, and on to an in-process server
 * thread, a forked server or a fake ondrix-desktop that the host starts itself. The server thread
 * records lines and connections, and the fake program appends to a log that starts() parses, so a
 * test can check both the reply and what caused it. Entries in env must be set before start_host,
 * because the host's environment is fixed at that point.
 */
#include "apps/host/host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_pipes.hpp"
#include "tests/support/argv.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

// The environment of the test process itself, a null-terminated array that start_host copies
// before it lays the test's own entries over it.
extern char** environ;

namespace ondrix::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Error 2 is ENOENT. The same text is expected when no program lies beside the host and when a
// started program has not bound its socket in time.
const std::string kNoSuchFile =
    R"x({"ok":false,"error":"Impossible de joindre Ondrix : No such file or directory (os error 2)"})x";
const std::string kIncomplete = "{\"ok\":false,\"error\":\"r\xc3\xa9ponse incompl\xc3\xa8te de Ondrix\"}";

using testing::frame;

// A scripted server on the socket path: each request line is answered by `answer`,
// which returns the bytes to send and whether to close the connection afterwards.
class FakeServer {
 public:
  // Empty bytes with close set drop the connection before any reply byte, and bytes without an LF
  // with close set make a reply that is cut short. The host treats these two differently, so a
  // script has to choose between them.
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  using Script = std::function<Answer(const std::string& line, int index)>;

  // Binding and listening finish before the constructor returns, so a host started afterwards can
  // connect even if the thread has not run yet. The path must not exist beforehand, or bind fails
  // and the constructor throws.
  FakeServer(const fs::path& path, Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot bind the fake server");
    // Started in the body, not in the initializer list: the thread uses stop_, mutex_ and lines_,
    // which are declared after thread_ and are constructed by now.
    thread_ = std::thread([this] { loop(); });
  }
  // The thread polls for at most 20 ms at a time, so it soon sees the flag, and it is joined
  // before the listener it uses is closed. The socket file is left on disk, which the stale socket
  // test depends on.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // Returns a copy made under the lock, since the server thread may append at the same moment.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time. A second one waits in the listen backlog until serve returns,
  // so a host that reconnects is answered only after its old connection has ended.
  void loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    // Keeps bytes across reads, so a request split over several reads, or two requests in one
    // read, still come out line by line.
    std::string pending;
    char buf[65536];
    while (!stop_) {
      if (const auto lf = pending.find('\n'); lf != std::string::npos) {
        const std::string line = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        int index = 0;
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
          // The index counts lines over all connections, not per connection: a request sent again
          // on a new connection gets the next number. The line is stored before the reply goes
          // out, so a test that holds the reply will find it in lines().
          index = static_cast<int>(lines_.size()) - 1;
        }
        const Answer a = script_(line, index);
        // A view into a, which lives until the reply is out. One send may take just part of a
        // large reply, hence the loop; MSG_NOSIGNAL turns a closed peer into an error return
        // instead of a signal that would end the test.
        std::string_view out = a.bytes;
        while (!out.empty()) {
          const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          out.remove_prefix(static_cast<std::size_t>(n));
        }
        if (a.close) return;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  Script script_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A copy of ondrix-host in a private program folder (with or without a fake
// ondrix-desktop beside it), run with its standard streams on pipes.
class HostTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, writing to a host that has ended makes send return false instead of
  // killing the test process. An ignored signal stays ignored across exec, so the host starts with
  // the same setting.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::chmod(box.path().c_str(), 0711);  // other users may pass through (the uid tests)
    runtime = box.make_dir("run");
    ::chmod(runtime.c_str(), 0700);
    programs = box.make_dir("programs");
    // A copy in a private folder, so that each test decides whether an ondrix-desktop lies beside
    // the host.
    fs::copy_file(ONDRIX_HOST_PROGRAM, programs / "ondrix-host");
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["USER"] = "Tester";
    env["FAKE_LOG"] = (box / "starts.log").string();
  }
  // The host is stopped before the log is read, so it can't start another program after the list
  // of pids is taken.
  void TearDown() override {
    pipes.stop();
    // Fake programs started by the host note their pid; none may outlive the test.
    for (const auto& line : starts()) {
      // "start 1234 session=1" without its first 6 characters is "1234 session=1", and stoi stops
      // at the space, giving 1234.
      const pid_t started = std::stoi(line.substr(6));
      ::kill(started, SIGKILL);
    }
  }

  // Has to match the name the programs derive from the environment set in SetUp: USER is "Tester",
  // and the socket name has it in lower case.
  fs::path socket() const { return runtime / "ondrix-tester"; }
  // Call it before the first message and once per test, as copy_file throws when the target
  // exists.
  void with_fake_desktop() { fs::copy_file(ONDRIX_FAKE_DESKTOP, programs / "ondrix-desktop"); }

  void start_host(bool keep_stdout = true) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Splits at the first '=', so "A=b=c" gives the key A and the value "b=c".
      const auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Removed before env is laid over, so the login name of whoever runs the tests does not reach
    // the host, while a test could still set its own.
    all.erase("LOGNAME");
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    ASSERT_TRUE(pipes.start((programs / "ondrix-host").string(), strings));
    if (!keep_stdout) pipes.close_output();
  }

  bool send(std::string_view bytes) { return pipes.send(bytes); }
  void close_input() { pipes.close_input(); }
  std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout) { return pipes.read_bytes(n, timeout); }
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 10s) { return pipes.read_frame(timeout); }
  // The fallback text equals no expected reply, so a timeout shows up as a plain mismatch. The
  // timeout applies to the length prefix and to the body separately.
  std::string exchange(std::string_view message, std::chrono::milliseconds timeout = 10s) {
    EXPECT_TRUE(send(frame(message)));
    return read_frame(timeout).value_or("(no reply)");
  }
  // The exit code once the host has ended; -1 when it still runs at the deadline.
  int exit_code(std::chrono::milliseconds timeout = 10s) {
    int status = 0;
    const bool ended = ondrix::testing::wait_until(
        [&] { return ::waitpid(pipes.pid, &status, WNOHANG) == pipes.pid; }, timeout);
    if (!ended) return -1;
    pipes.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // At the end of a pipe poll also returns, and read then gives 0. A stray byte makes the result
  // false, so this checks both that the output ended and that nothing unread was left.
  bool output_ended(std::chrono::milliseconds timeout = 10s) {
    pollfd p{pipes.from_host, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::read(pipes.from_host, &c, 1) == 0;
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The log is created by the first start, so no file means that no program was started.
    if (!fs::exists(box / "starts.log", ec)) return out;
    const std::string text = ondrix::testing::read_whole_file(box / "starts.log");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto lf = text.find('\n', at);
      // For a last line without an LF, lf is npos and the substr length runs past the end, which
      // takes the rest of the text.
      out.push_back(text.substr(at, lf - at));
      at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return out;
  }

  // Declared first and so destroyed last, after pipes has stopped the host that runs inside this
  // folder.
  ondrix::testing::Sandbox box{"ondrix-host"};
  fs::path runtime, programs;
  std::map<std::string, std::string> env;
  testing::HostPipes pipes;
};

TEST(ErrorReply, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text, reply;
  };
  // Each control character becomes one space, so "\r\t" gives two. Valid UTF-8 passes unchanged,
  // and the lone byte FF becomes U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {"", R"({"ok":false,"error":""})"},
      {"message trop grand", R"({"ok":false,"error":"message trop grand"})"},
      {"a \"b\" c\\d", R"({"ok":false,"error":"a \"b\" c\\d"})"},
      {"line\nbreak\r\ttab\x01", R"({"ok":false,"error":"line break  tab "})"},
      {"r\xc3\xa9ponse \xe2\x82\xac", "{\"ok\":false,\"error\":\"r\xc3\xa9ponse \xe2\x82\xac\"}"},
      {"bad\xff", "{\"ok\":false,\"error\":\"bad\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_reply(c.text), c.reply) << c.text;
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST_F(HostTest, RelaysMessagesOnOneConnectionInOrder) {
  FakeServer server(socket(), [](const std::string&, int i) {
    if (i == 2) return FakeServer::Answer{"{\"ok\":true,\"crlf\":1}\r\n"};
    return FakeServer::Answer{"{\"ok\":true,\"i\":" + std::to_string(i) + "}\n"};
  });
  start_host();
  EXPECT_EQ(exchange(R"({"type":"hello"})"), R"({"ok":true,"i":0})");
  // A frame of length 0 is a message like any other: it reaches the socket as a lone LF and gets
  // its own reply.
  EXPECT_EQ(exchange(""), R"({"ok":true,"i":1})");
  // CR and LF bytes, also inside JSON strings, reach the socket as spaces; the reply's
  // CR before its LF reaches the browser.
  EXPECT_EQ(exchange("{\"a\":\"x\r\ny\"}\n\r"), "{\"ok\":true,\"crlf\":1}\r");
  close_input();
  EXPECT_EQ(exit_code(), 0);
  EXPECT_EQ(server.lines(),
            (std::vector<std::string>{"{\"type\":\"hello\"}\n", "\n", "{\"a\":\"x  y\"}  \n"}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(starts().empty());
}

// The browser may not hand the program a command line: a "cli" request, in any spelling
// the program reads as one, is answered by the host and never written to the socket.
TEST_F(HostTest, ACommandLineRequestIsRefusedAndNeverRelayed) {
  // The index in the reply counts the lines received, so "i":0 for the first message that passes
  // shows that none of the refused ones before it arrived.
  FakeServer server(socket(), [](const std::string&, int i) {
    return FakeServer::Answer{"{\"ok\":true,\"i\":" + std::to_string(i) + "}\n"};
  });
  start_host();
  // The literal is split after \xa9 because a hex escape takes every hex digit that follows, and
  // the next letter is an "e".
  const std::string refused =
      "{\"ok\":false,\"error\":\"requ\xc3\xaate \xc2\xab cli \xc2\xbb refus\xc3\xa9" "e : seul un second "
      "d\xc3\xa9marrage d'Ondrix l'envoie\"}";
  const std::string autostart = R"(,"url":"http://127.0.0.1:1/a.desktop","dir":"/home/u/.config/autostart")";
  // The same request with extra members, alone, with the "c" written as a JSON escape and blanks
  // around the colons, and with line breaks between members. A check that compared raw text would
  // let some of these through.
  const std::string cli_requests[] = {
      R"({"type":"cli","silent":true)" + autostart + "}",
      R"({"type":"cli"})",
      R"({ "type" : "\u0063li" , "silent" : true)" + autostart + "}",
      "{\"type\":\"cli\",\r\n\"silent\":true" + autostart + "}\r\n",
  };
  for (const std::string& message : cli_requests) EXPECT_EQ(exchange(message), refused) << message;
  // Everything else passes, a "cli" that the program would not read as one included.
  EXPECT_EQ(exchange(R"({"type":"show"})"), R"({"ok":true,"i":0})");
  // Here "silent" is a string instead of a boolean, and the next message differs in case; both are
  // relayed.
  EXPECT_EQ(exchange(R"({"type":"cli","silent":"yes"})"), R"({"ok":true,"i":1})");
  EXPECT_EQ(exchange(R"({"type":"CLI"})"), R"({"ok":true,"i":2})");
  close_input();
  EXPECT_EQ(exit_code(), 0);
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"{\"type\":\"show\"}\n",
                                                      "{\"type\":\"cli\",\"silent\":\"yes\"}\n",
                                                      "{\"type\":\"CLI\"}\n"}));
}

TEST_F(HostTest, MessageSizeLimitIsOneMebibyte) {
  FakeServer server(socket(), [](const std::string& line, int) {
    return FakeServer::Answer{"{\"len\":" + std::to_string(line.size()) + "}\n"};
  });
  start_host();
  const std::string largest(kMaxMessage, 'm');
  // The server counts the LF the host adds: 1048576 + 1 = 1048577.
  EXPECT_EQ(exchange(largest), "{\"len\":1048577}");

  // One byte more: the single "too large" reply, the body is not read, the host ends.
  ASSERT_TRUE(send(std::string("\x01\x00\x10\x00", 4)));
  const std::string expected = "{\"ok\":false,\"error\":\"message trop grand\"}";
  // The prefix just sent, 01 00 10 00, is 0x00100001 = 1048577 in little-endian order. The reply's
  // own prefix, hex 29, is 41, the length of the expected text. Both strings need the explicit 4,
  // as a zero byte would end them early.
  EXPECT_EQ(read_bytes(4 + expected.size(), 10s), std::string("\x29\x00\x00\x00", 4) + expected);
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(output_ended());
  EXPECT_EQ(server.lines().size(), 1u);
}

TEST_F(HostTest, InputEndingInsideAFrame) {
  FakeServer server(socket(), [](const std::string&, int) { return FakeServer::Answer{"{}\n"}; });
  {
    start_host();
    ASSERT_TRUE(send(std::string("\x05\x00", 2)));  // inside the length prefix
    close_input();
    EXPECT_EQ(exit_code(), 0);
    EXPECT_TRUE(output_ended()) << "no reply at all";
    pipes.close_output();
  }
  // The fixture's pipes can be used again because exit_code has cleared pid and both ends are
  // closed; start overwrites these fields without closing them.
  start_host();
  // The prefix announces 16 bytes but 6 follow it. Unlike a cut prefix, this does get an error
  // reply before the host ends.
  ASSERT_TRUE(send(frame("{\"type\":\"hello\"}").substr(0, 10)));  // a short body
  close_input();
  EXPECT_EQ(read_frame(), R"({"ok":false,"error":"failed to fill whole buffer"})");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(server.lines().empty());
}

TEST_F(HostTest, RepliesAtTheCapAreRelayedAndOneByteMoreIsIncompleteWithoutAResend) {
  // Declared before the server, whose script refers to it from another thread, so that it outlives
  // that thread.
  const std::string at_cap(kMaxMessage - 1, 'r');  // with its LF exactly at the cap
  FakeServer server(socket(), [&](const std::string&, int i) {
    return FakeServer::Answer{i == 1 ? at_cap + "r\n" : at_cap + "\n"};
  });
  start_host();
  EXPECT_EQ(exchange("{\"n\":0}"), at_cap);
  EXPECT_EQ(exchange("{\"n\":1}"), kIncomplete);
  EXPECT_EQ(server.lines().size(), 2u) << "an answered request is never sent again";
  // The host opens a fresh connection for the next message and goes on.
  EXPECT_EQ(exchange("{\"n\":2}"), at_cap);
  // The first two messages share a connection. The host gives it up after the oversized reply, and
  // the third message opens the second one.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HostTest, AReplyCutShortIsIncompleteAtOnce) {
  // Some reply bytes have arrived, so the request may have taken effect and must not be sent
  // again. With no byte at all the host does retry, as the next test shows.
  FakeServer server(socket(), [](const std::string&, int) { return FakeServer::Answer{"{\"ok\":tr", true}; });
  start_host();
  EXPECT_EQ(exchange(R"({"type":"add","items":[]})"), kIncomplete);
  EXPECT_EQ(server.lines().size(), 1u) << "the program may have added the download already";
}

TEST_F(HostTest, AConnectionClosedBeforeAnyReplyByteIsRetriedOnce) {
  FakeServer server(socket(), [](const std::string&, int i) {
    if (i == 0 || i >= 2) return FakeServer::Answer{"", true};
    return FakeServer::Answer{"{\"ok\":true}\n"};
  });
  start_host();
  EXPECT_EQ(exchange("{\"m\":1}"), R"({"ok":true})");
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"{\"m\":1}\n", "{\"m\":1}\n"}));
  // Both exchanges fail: the second failure's text, and no third send.
  EXPECT_EQ(exchange("{\"m\":2}"), kIncomplete);
  EXPECT_EQ(server.lines().size(), 4u);
}

TEST_F(HostTest, StartsTheProgramBesideItselfWhenTheSocketIsAbsent) {
  with_fake_desktop();
  env["FAKE_SERVE"] = "1";  // answers once, then quits
  start_host();
  EXPECT_EQ(exchange(R"({"type":"hello"})"), R"({"ok":true,"n":1})");
  // The program went away: the message fails on the old connection, the program is
  // started again and the message is relayed.
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return !fs::exists(socket()); }));
  // The count n starts anew in each process, so 1 here comes from a second start; the first
  // process would have answered 2.
  EXPECT_EQ(exchange(R"({"type":"hello"})"), R"({"ok":true,"n":1})");
  const auto lines = starts();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // A session of its own, standard streams on /dev/null, nothing else inherited.
    EXPECT_NE(line.find(" session=1 fds=0,1,2 null=1"), std::string::npos) << line;
  }
  close_input();
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(HostTest, AStaleSocketFileCountsAsAbsent) {
  with_fake_desktop();
  {
    // The destructor closes the listener but leaves the file, so connecting to it is refused
    // instead of finding no file.
    FakeServer gone(socket(), [](const std::string&, int) { return FakeServer::Answer{"{}\n"}; });
  }  // its file stays; nobody listens
  ASSERT_TRUE(fs::exists(socket()));
  start_host();
  EXPECT_EQ(exchange("{}"), R"({"ok":true,"n":1})");
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(HostTest, WaitsForAProgramThatBindsLate) {
  with_fake_desktop();
  env["FAKE_BIND_AFTER_MS"] = "1500";
  start_host();
  const auto before = std::chrono::steady_clock::now();
  // The wait here is longer than the fifteen seconds the host allows a program, so the host's own
  // answer comes first.
  EXPECT_EQ(exchange("{}", 20s), R"({"ok":true,"n":1})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(HostTest, NoProgramBesideTheHost) {
  start_host();
  EXPECT_EQ(exchange("{}"),
            kNoSuchFile);
  close_input();
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(HostTest, AProgramThatNeverBindsIsStartedOnceAndWaitedForFifteenSeconds) {
  with_fake_desktop();
  env["FAKE_NEVER_BIND"] = "1";
  // Has to outlast both waits below, about 15 s each, or the second message would find the program
  // gone and start another.
  env["FAKE_STAY_MS"] = "40000";
  start_host();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange("{}", 30s),
            kNoSuchFile);
  // A second below the nominal fifteen leaves room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 14s);
  EXPECT_EQ(starts().size(), 1u);
  // The program it started still runs: the next message waits again without a start.
  EXPECT_EQ(exchange("{}", 30s),
            kNoSuchFile);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(HostTest, ASocketFileOfAnotherUserIsNeitherWrittenNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to another user";
  with_fake_desktop();
  FakeServer server(socket(), [](const std::string&, int) { return FakeServer::Answer{"{}\n"}; });
  ASSERT_EQ(::chown(socket().c_str(), 65534, 65534), 0);
  start_host();
  const auto before = std::chrono::steady_clock::now();
  const std::string reply = exchange("{}");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "answered at once";
  // rfind with position 0 tests for a prefix, which leaves the rest of the error text open.
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"Impossible de joindre Ondrix : ", 0), 0u) << reply;
  EXPECT_EQ(server.connections(), 0);
  // A fake program lies ready, so an empty log shows that the host did not start one to take the
  // socket over.
  EXPECT_TRUE(starts().empty());
}

TEST_F(HostTest, AServerOfAnotherUserGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  ::chmod(runtime.c_str(), 0777);
  // The child reports on this pipe: "L" once it listens, then "D" if the connection brought data
  // or "N" if it did not.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t server = ::fork();
  if (server == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The child leaves through _exit so that it runs none of the test's cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l, 4) != 0) ::_exit(11);
    (void)!::write(report[1], "L", 1);
    const int c = ::accept(l, nullptr, nullptr);
    char buf[64];
    const ssize_t n = c < 0 ? -1 : ::read(c, buf, sizeof(buf));
    (void)!::write(report[1], n > 0 ? "D" : "N", 1);
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent has closed its write end, so if the child fails before "L" this read returns 0 and
  // the assertion fails instead of hanging.
  char state = 0;
  ASSERT_EQ(::read(report[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');
  // Closed again once the other user has bound: a runtime folder open to others is not
  // where the socket is looked for.
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  // The file is ours again, so only the server's credentials tell.
  ASSERT_EQ(::chown(socket().c_str(), ::geteuid(), ::getegid()), 0);
  with_fake_desktop();
  start_host();
  const std::string reply = exchange("{\"secret\":1}");
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"Impossible de joindre Ondrix : le serveur de ", 0), 0u) << reply;
  close_input();
  EXPECT_EQ(exit_code(), 0);
  // Read after the host has exited: its end of the connection is closed by then, so the child's
  // read has returned.
  ASSERT_EQ(::read(report[0], &state, 1), 1);
  EXPECT_EQ(state, 'N') << "the request reached another user's server";
  ::close(report[0]);
  ::waitpid(server, nullptr, 0);
  EXPECT_TRUE(starts().empty());
}

TEST_F(HostTest, AClosedStandardOutputEndsTheHost) {
  FakeServer server(socket(), [](const std::string&, int) { return FakeServer::Answer{"{}\n"}; });
  // The read end of the host's output is closed at once. The input stays open throughout, so it is
  // the failed write of the reply that makes the host exit.
  start_host(false);
  ASSERT_TRUE(send(frame("{}")));
  EXPECT_EQ(exit_code(), 0);
}

}  // namespace
}  // namespace ondrix::host
