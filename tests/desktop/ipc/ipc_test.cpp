/*
 * Tests the choice of socket path, the ownership of the socket file and the line-based JSON server
 * over real Unix sockets. The path tests change environment variables and compare the resulting
 * names. The server tests bind a Listener, move it into Server::serve together with a
 * RecordingDelegate, send LF-ended requests from blocking clients and compare the reply text. The
 * server works on the runtime's threads, so a test reads the reply or waits for the close before
 * it looks at the recorded calls. Servers are stopped and waited for until finished() holds.
 */
#include "apps/desktop/ipc/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::ipc {
namespace {

using ondrix::testing::connect_to;
using ondrix::testing::read_line;
using ondrix::testing::RecordingDelegate;
using ondrix::testing::send_all;

// Sets or removes one environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that was unset is removed again, not left empty: socket_file_name() is expected to
  // treat the two differently.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PipeName, UserNameMapping) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> logname;
    std::string expected;
  };
  // LOGNAME counts only when USER is unset. An empty USER is still a value, so {"", "other"} gives
  // "ondrix-" and not "ondrix-other". One invalid UTF-8 byte makes the whole name fall back to
  // "default", while a valid character outside the kept set costs one "_" however many bytes it
  // has.
  const Case cases[] = {
      {"Ab.1", {}, "ondrix-ab_1"},
      {"\xc3\x89mil", {}, "ondrix-_mil"},  // one accented capital: one "_"
      {"jean dupont", {}, "ondrix-jean_dupont"},
      {"\xf0\x9f\x98\x80x", {}, "ondrix-_x"},  // a 4-byte character is one "_" too
      {"bad\xff", {}, "ondrix-default"},
      {std::nullopt, std::nullopt, "ondrix-default"},
      {"", "other", "ondrix-"},
      {std::nullopt, "Bob", "ondrix-bob"},
  };
  for (const auto& c : cases) {
    ScopedEnv user("USER", c.user);
    ScopedEnv logname("LOGNAME", c.logname);
    EXPECT_EQ(socket_file_name(), c.expected) << c.user.value_or("(unset)");
  }
}

TEST(PipeName, FolderFromRuntimeDirElsePrivateTmpFolder) {
  ScopedEnv user("USER", "Ab.1");
  ondrix::testing::Sandbox box{"ondrix-runtime"};
  const std::filesystem::path good = box / "good", open = box / "open", link = box / "link",
                              file = box / "file";
  const std::filesystem::path foreign = box / "foreign", missing = box / "missing";
  for (const auto& dir : {good, open, foreign}) std::filesystem::create_directory(dir);
  ::chmod(good.c_str(), 0700);
  ::chmod(open.c_str(), 0755);
  ::chmod(foreign.c_str(), 0700);
  // The link leads to a folder that is accepted under its own name, so being a link is the only
  // thing that can rule it out.
  std::filesystem::create_directory_symlink(good, link);
  box.write_file("file", "x");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", good.string());
    EXPECT_EQ(pipe_name(), good / "ondrix-ab_1");
  }
  // A folder the first instance would refuse gives the private /tmp folder instead, for
  // every start alike.
  std::vector<std::optional<std::string>> unusable = {
      std::nullopt, "relative", open.string(), link.string(), file.string(), missing.string()};
  // Only root can give the folder away, so other users run without this case. Its mode is 0700
  // like that of the good folder; just the owner differs.
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0)
    unusable.push_back(foreign.string());
  for (const auto& value : unusable) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    // For user id 1000 the expected path is /tmp/ondrix-1000/ondrix-ab_1.
    EXPECT_EQ(pipe_name(),
              std::filesystem::path("/tmp/ondrix-" + std::to_string(::geteuid())) / "ondrix-ab_1")
        << value.value_or("(unset)");
  }
}

class ListenerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so box must stay above socket, whose path
  // is built from it.
  ondrix::testing::Sandbox box{"ondrix-ipc"};
  std::filesystem::path socket = box / "ondrix-test";
};

TEST_F(ListenerTest, OneOwnerAtATimeAndTheFileGoesWithIt) {
  {
    // The inner block sets the lifetime of this listener: its destructor has to run before the
    // checks below that the file is gone and the path can be bound again.
    auto first = Listener::bind(socket);
    ASSERT_TRUE(first.ok()) << first.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masks the group and other bits: mode 0600 leaves 0, mode 0660 would leave 060 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << "socket open to others";

    auto second = Listener::bind(socket);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, Error::Code::already_running);
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(Listener::bind(socket).ok()) << "the path is free again";
}

TEST_F(ListenerTest, StaleSocketOfACrashedInstanceIsReplaced) {
  // A socket file nobody listens on, as a killed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  // Closing a bound Unix socket does not remove its file. This checks that the leftover really
  // exists before bind has to deal with it.
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto listener = Listener::bind(socket);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  // Existence of the file would prove nothing here, as the stale one existed too. Only a
  // successful connect shows that a live listener is behind the path.
  int client = connect_to(socket);
  EXPECT_GE(client, 0) << "the new socket listens";
  ::close(client);
}

TEST_F(ListenerTest, RefusesWhatIsNotOurs) {
  box.write_file("ondrix-test", "not a socket");
  auto on_file = Listener::bind(socket);
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().code, Error::Code::not_a_socket);
  EXPECT_EQ(box.read_file("ondrix-test"), "not a socket") << "a user's file is never removed";

  const auto open_folder = box.make_dir("open");
  ::chmod(open_folder.c_str(), 0755);
  auto in_open_folder = Listener::bind(open_folder / "ondrix-test");
  ASSERT_FALSE(in_open_folder.ok());
  EXPECT_EQ(in_open_folder.error().code, Error::Code::folder_not_private);

  // The 120 characters of the file name alone exceed the 108 bytes of sun_path on Linux, so the
  // result does not depend on how long the sandbox path is.
  auto too_long = Listener::bind(box / std::string(120, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, Error::Code::path_too_long);
}

TEST(PrivateFolder, OurFallbackFolderIsCreatedAndTightened) {
  const auto folder = std::filesystem::path("/tmp/ondrix-" + std::to_string(::geteuid()));
  // Works on the user's real folder under /tmp, not in a sandbox, and leaves it there. This first
  // call covers a missing or an existing folder; the second must bring the mode from 0777 back to
  // 0700.
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A server on a fresh socket with a recording delegate; stopped and drained at the end.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = Listener::bind(socket);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    // The listener is moved into the server, so from here on the lifetime of the socket file
    // follows the server and no longer this function.
    server = Server::serve(rt.executor(), std::move(listener).value(), delegate);
  }
  void TearDown() override {
    // The pointer is null when SetUp failed before serve, or when a test has already stopped and
    // reset the server.
    if (server) {
      server->stop();
      EXPECT_TRUE(ondrix::testing::wait_until([&] { return server->finished(); }));
    }
  }
  // Sends `data` on a new connection and returns the first reply line.
  std::string exchange(std::string_view data) {
    int fd = connect_to(socket);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, data));
    std::string reply = read_line(fd);
    ::close(fd);
    return reply;
  }

  ondrix::testing::Sandbox box{"ondrix-ipc"};
  std::filesystem::path socket = box / "ondrix-test";
  // Destruction runs in reverse order: the fixture lets go of the server and the delegate before
  // the runtime whose executor they use, and the sandbox folder goes last.
  runtime::Runtime rt{2, 1};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Server> server;
};

// A fragment without outer braces; the tests put "{" before it and ,"ok":true} after it. Replies
// are compared as exact text, so key order and spacing count. The capture and extension values
// come from RecordingDelegate::initial().
constexpr const char* kConfig = R"("config":{"capture":true,"extensions":["zip",""],"language":"fr"})";

TEST_F(ServerTest, ShowAndCliRequestsGetTheirReplyLines) {
  EXPECT_EQ(exchange("{\"type\":\"show\"}\n"), std::string("{") + kConfig + ",\"ok\":true}\n");
  EXPECT_EQ(delegate->show_count(), 1);

  EXPECT_EQ(exchange(R"({"type":"cli","url":"http://a.test/x","dir":null,"silent":true,"queue_only":false,)"
                     R"("start_queue":false,"minimized":false,"filename":"q\"b\\"})"
                     "\n"),
            "{\"ok\":true}\n");
  const auto calls = delegate->cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  // dir was sent as null and is left untouched here, so null has to mean the same as an absent
  // field. The filename arrives with its JSON escapes resolved: q, a quote, b, a backslash.
  main::CliArgs expected;
  expected.url = "http://a.test/x";
  expected.filename = "q\"b\\";
  expected.silent = true;
  EXPECT_EQ(calls[0], expected);
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndTheConnectionStaysOpen) {
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string line;
    std::string fault;
  };
  // An empty fault means that only the prefix of the error is checked. The fourth case shows that
  // null is refused for silent, although dir accepts it; the last has extra text after a complete
  // value.
  const Case cases[] = {
      {"\n", ""},  // empty text: the JSON reader's own message
      {"{\"type\":\"nope\"}\n", "unknown variant `nope`"},
      {"{\"url\":1}\n", "missing field `type`"},
      {"{\"type\":\"cli\",\"silent\":null}\n", ""},
      {"{\"type\":\"show\"} x\n", ""},
  };
  // All cases use the one connection, so each later reply proves that the error before it did not
  // close the socket.
  for (const auto& c : cases) {
    ASSERT_TRUE(send_all(fd, c.line));
    const std::string reply = read_line(fd);
    auto parsed = json::parse_strict(reply);
    ASSERT_TRUE(parsed.ok()) << reply;
    EXPECT_EQ((*parsed)["ok"], false) << c.line;
    const std::string error = (*parsed)["error"].get<std::string>();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(error.rfind("requ\xc3\xaate invalide : ", 0), 0u) << error;
    if (!c.fault.empty()) {
      EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    }
    EXPECT_TRUE(parsed->contains("config")) << reply;
  }
  EXPECT_EQ(delegate->show_count(), 0);
  EXPECT_TRUE(delegate->cli_calls().empty());
  ::close(fd);
}

TEST_F(ServerTest, LinesOfOneWriteAreAnsweredInOrderAndCrIsTrailingSpace) {
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  // Three requests arrive in one write, the first ended by CR LF. The show reply differs from the
  // cli replies, so its place in the middle reveals the order.
  ASSERT_TRUE(send_all(fd, "{\"type\":\"cli\",\"dir\":\"/one\"}\r\n{\"type\":\"show\"}\n{\"type\":\"cli\",\"dir\":\"/two\"}\n"));
  EXPECT_EQ(read_line(fd), "{\"ok\":true}\n");
  EXPECT_EQ(read_line(fd), std::string("{") + kConfig + ",\"ok\":true}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":true}\n");
  ::close(fd);
  const auto calls = delegate->cli_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].dir, std::optional<std::string>("/one"));
  EXPECT_EQ(calls[1].dir, std::optional<std::string>("/two"));
}

TEST_F(ServerTest, InvalidUtf8ReachesTheRequestAsReplacementCharacters) {
  // The literal is split before b because b is a hex digit and would otherwise be read as part of
  // \xfe. The two invalid bytes become two replacement characters, not one for the pair.
  EXPECT_EQ(exchange("{\"type\":\"cli\",\"filename\":\"a\xff\xfe" "b\"}\n"), "{\"ok\":true}\n");
  const auto calls = delegate->cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].filename, std::optional<std::string>("a\xef\xbf\xbd\xef\xbf\xbd" "b"));
}

TEST_F(ServerTest, LineLimitIsOneMebibyteBeforeTheLineFeed) {
  // Exactly 1,048,576 bytes of request text, then LF: dispatched.
  const std::string head = "{\"type\":\"cli\",\"filename\":\"";
  const std::string tail = "\"}";
  // kMaxLineBytes includes the LF, hence the - 1. head has 26 bytes and tail 2, so the name gets
  // 1,048,576 - 28 = 1,048,548 bytes.
  const std::string name(kMaxLineBytes - 1 - head.size() - tail.size(), 'n');
  EXPECT_EQ(exchange(head + name + tail + "\n"), "{\"ok\":true}\n");
  auto calls = delegate->cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].filename->size(), name.size());

  // One byte more before the LF: the bad-line reply, then the connection is closed.
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head + name + "n" + tail + "\n"));
  EXPECT_EQ(read_line(fd), "{\"error\":\"message trop grand ou incomplet\",\"ok\":false}\n");
  EXPECT_TRUE(ondrix::testing::at_eof(fd));
  ::close(fd);
  // Still the one call from the line that fitted: the longer one was refused without reaching the
  // delegate.
  EXPECT_EQ(delegate->cli_calls().size(), 1u);
}

TEST_F(ServerTest, ClientClosingMidLineGetsTheBadLineReply) {
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  // The JSON is complete and only the LF is missing. Shutting down just the write side then gives
  // the server an end of stream while the client can still receive the reply.
  ASSERT_TRUE(send_all(fd, "{\"type\":\"show\"}"));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_line(fd), "{\"error\":\"message trop grand ou incomplet\",\"ok\":false}\n");
  ::close(fd);
  EXPECT_EQ(delegate->show_count(), 0);
}

TEST_F(ServerTest, AClientThatLeavesAtOnceDoesNotStopTheServer) {
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(socket);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(exchange("{\"type\":\"show\"}\n"), std::string("{") + kConfig + ",\"ok\":true}\n");
}

TEST_F(ServerTest, ConnectionsAreServedConcurrently) {
  // A client that never finishes its line must not hold up another one.
  int idle = connect_to(socket);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(send_all(idle, "{\"type\":"));
  // Were connections served one after another, this exchange would wait behind the idle client
  // until its receive timeout and return an empty string.
  EXPECT_EQ(exchange("{\"type\":\"show\"}\n"), std::string("{") + kConfig + ",\"ok\":true}\n");
  ::close(idle);
}

TEST_F(ServerTest, StopClosesOpenConnectionsAndReleasesThePath) {
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "{\"type\":\"show\"}\n"));
  // Reading the reply first proves that the server has accepted the connection; otherwise it might
  // still be waiting in the backlog when stop() is called.
  ASSERT_FALSE(read_line(fd).empty());
  server->stop();
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return server->finished(); }));
  EXPECT_TRUE(ondrix::testing::at_eof(fd));
  ::close(fd);
  // Drops the fixture's reference before the path is checked. TearDown then finds a null pointer
  // and does not stop the server a second time.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ServerTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // Let another user reach the socket at all, so that only the uid check stands.
  ::chmod(box.path().c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  // The child leaves through _exit so that it runs no destructors or exit handlers of the copied
  // test process, which could remove the parent's sandbox. Exit code 0 means refused, 10 that the
  // ids could not be changed, 11 that the connect failed and 12 that a reply came.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: after setuid the process is no longer root and may not call
    // setgid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = connect_to(socket);
    if (fd < 0) ::_exit(11);
    if (!send_all(fd, "{\"type\":\"show\"}\n")) ::_exit(0);  // refused before the write
    ::_exit(read_line(fd).empty() ? 0 : 12);                  // closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(delegate->show_count(), 0);
  // The server goes on serving its own user.
  EXPECT_EQ(exchange("{\"type\":\"show\"}\n"), std::string("{") + kConfig + ",\"ok\":true}\n");
}

// A peer that stalls in the middle of a line is dropped once the line time limit has
// passed; a peer idle between lines is not.
TEST(ServerLineTimeLimit, StalledLinesAreDroppedIdleConnectionsKept) {
  ondrix::testing::Sandbox box{"ondrix-ipc"};
  runtime::Runtime rt{2, 1};
  auto delegate = std::make_shared<RecordingDelegate>();
  auto listener = Listener::bind(box / "s");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  // The last argument sets the line time limit to 200 ms, so that the test need not wait for the
  // default.
  auto server = Server::serve(rt.executor(), std::move(listener).value(), delegate, std::chrono::milliseconds(200));

  int idle = connect_to(box / "s");
  int stalled = connect_to(box / "s");
  int dripping = connect_to(box / "s");
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(dripping, 0);
  // The idle one has finished a request and waits between lines.
  ASSERT_TRUE(send_all(idle, "{\"type\":\"show\"}\n"));
  EXPECT_EQ(read_line(idle), std::string("{") + kConfig + ",\"ok\":true}\n");
  ASSERT_TRUE(send_all(stalled, "{\"type\":"));
  // A peer that keeps sending, but never ends its line, is held to the same limit.
  std::thread drip([&] {
    // At most 100 spaces 20 ms apart, about 2 s in all and well past the 200 ms limit. Once the
    // server has closed, send_all returns false and the loop ends early.
    for (int i = 0; i < 100 && send_all(dripping, " "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_TRUE(ondrix::testing::at_eof(stalled));
  EXPECT_TRUE(ondrix::testing::at_eof(dripping));
  // The thread must end before the descriptors are closed below, or it could write to a number
  // that has been reused.
  drip.join();
  // Past the limit, the idle connection still serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(send_all(idle, "{\"type\":\"show\"}\n"));
  EXPECT_EQ(read_line(idle), std::string("{") + kConfig + ",\"ok\":true}\n");
  EXPECT_EQ(delegate->show_count(), 2);
  for (int fd : {idle, stalled, dripping}) ::close(fd);
  server->stop();
  EXPECT_TRUE(ondrix::testing::wait_until([&] { return server->finished(); }));
}

// 500 clients at once: half stall inside a line, some send a 2 MiB line, the rest ask
// "show". The valid ones are answered, the stalled ones dropped, the long lines refused,
// and the server serves on.
TEST(ServerFlood, ValidRequestsAnsweredStalledDroppedLongLinesRefused) {
  ondrix::testing::Sandbox box{"ondrix-ipc"};
  runtime::Runtime rt{2, 1};
  auto delegate = std::make_shared<RecordingDelegate>();
  const auto path = box / "s";
  auto listener = Listener::bind(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  auto server = Server::serve(rt.executor(), std::move(listener).value(), delegate, std::chrono::milliseconds(500));

  constexpr int kClients = 500;
  enum class Kind { stalled, long_line, show };
  std::vector<int> fds;
  std::vector<Kind> kinds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
    // Even numbers stall, 250 in all. Of the odd ones, 1, 51, 101 and so on up to 451 send a long
    // line, which makes 10, and the other 240 ask show.
    kinds.push_back(i % 2 == 0 ? Kind::stalled : i % 25 == 1 ? Kind::long_line : Kind::show);
  }
  const std::string show = "{\"type\":\"show\"}\n";
  const std::string long_line = "{\"type\":\"cli\",\"filename\":\"" + std::string(2 * 1024 * 1024, 'n') + "\"}\n";
  std::vector<std::thread> senders;  // a long line blocks its sender until the server lets go
  int shows = 0;
  for (int i = 0; i < kClients; ++i) {
    switch (kinds[i]) {
      case Kind::stalled: ASSERT_TRUE(send_all(fds[i], "{\"type\":\"sh")); break;
      // fd is copied into the lambda. long_line is shared by reference, which holds because the
      // threads are joined before it goes out of scope. The result of send_all is ignored, as the
      // server may close in the middle of the line.
      case Kind::long_line: senders.emplace_back([fd = fds[i], &long_line] { send_all(fd, long_line); }); break;
      case Kind::show:
        ASSERT_TRUE(send_all(fds[i], show));
        ++shows;
        break;
    }
  }
  const std::string bad = "{\"error\":\"message trop grand ou incomplet\",\"ok\":false}\n";
  const std::string answer = std::string("{") + kConfig + ",\"ok\":true}\n";
  int answered = 0, refused = 0, dropped = 0;
  for (int i = 0; i < kClients; ++i) {
    switch (kinds[i]) {
      // The comparison adds 1 or 0, so a wrong or missing reply shows up as a lower total after
      // the loop.
      case Kind::show: answered += read_line(fds[i]) == answer; break;
      case Kind::long_line: {
        const std::string reply = read_line(fds[i]);
        // The refusal, unless the system dropped it with the unread rest of the line.
        refused += reply == bad || reply.empty();
        EXPECT_TRUE(reply == bad || reply.empty()) << reply.substr(0, 100);
        break;
      }
      // Blocks until the server drops this client. All stalled lines were begun before the first
      // read, so their 500 ms limits run side by side and do not add up.
      case Kind::stalled: dropped += ondrix::testing::at_eof(fds[i]); break;
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, shows);
  EXPECT_EQ(refused, static_cast<int>(senders.size()));
  EXPECT_EQ(dropped, kClients / 2);
  EXPECT_EQ(delegate->show_count(), shows);
  // The long lines are cli requests, so a recorded call would mean that one got past the size
  // limit.
  EXPECT_TRUE(delegate->cli_calls().empty());
  for (int fd : fds) ::close(fd);

  // And afterwards it serves as before.
  const int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, show));
  EXPECT_EQ(read_line(fd), answer);
  ::close(fd);
  server->stop();
  EXPECT_TRUE(ondrix::testing::wait_until([&] { return server->finished(); }));
}

}  // namespace
}  // namespace ondrix::ipc
