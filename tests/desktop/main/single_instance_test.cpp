#include "apps/desktop/main/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"
#include "tests/desktop/ipc/ipc_fakes.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::main {
namespace {

using namespace std::chrono_literals;

CliArgs only_minimized() {
  CliArgs a;
  a.minimized = true;
  return a;
}

TEST(HandOverLine, ExactLines) {
  CliArgs empty_dir;
  empty_dir.dir = "";
  CliArgs escapes;
  escapes.url = "http://a.test/\"x\"\\y";
  escapes.filename = "tab\there\x01 \xc3\xa9t\xc3\xa9";
  escapes.silent = true;
  escapes.start_queue = true;
  struct Case {
    CliArgs args;
    std::string line;
  };
  const Case cases[] = {
      {CliArgs{}, "{\"type\":\"show\"}\n"},
      {only_minimized(),
       R"({"dir":null,"filename":null,"minimized":true,"queue_only":false,"silent":false,"start_queue":false,"type":"cli","url":null})"
       "\n"},
      {empty_dir,
       R"({"dir":"","filename":null,"minimized":false,"queue_only":false,"silent":false,"start_queue":false,"type":"cli","url":null})"
       "\n"},
      {escapes,
       R"({"dir":null,"filename":"tab\there\u0001 )"
       "\xc3\xa9t\xc3\xa9"
       R"(","minimized":false,"queue_only":false,"silent":true,"start_queue":true,"type":"cli","url":"http://a.test/\"x\"\\y"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hand_over_line(c.args), c.line);
}

// A fake first instance: a plain listening socket that records what each client wrote.
class FakeInstance {
 public:
  enum class Answer { line, close_silently, never };

  FakeInstance(const std::filesystem::path& path, Answer answer) : answer_(answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("fake instance cannot listen");
    thread_ = std::thread([this] { serve_one(); });
  }
  ~FakeInstance() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string received() {
    thread_.join();
    return received_;
  }

 private:
  void serve_one() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    received_ = ondrix::testing::read_line(client);
    if (answer_ == Answer::line) ondrix::testing::send_all(client, "{\"anything\":1}\n");
    if (answer_ == Answer::never) ondrix::testing::at_eof(client);  // until the client gives up
    ::close(client);
  }

  Answer answer_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::string received_;
};

class HandOverTest : public ::testing::Test {
 protected:
  ondrix::testing::Sandbox box{"ondrix-single"};
  std::filesystem::path socket = box / "ondrix-test";
};

TEST_F(HandOverTest, WritesTheLineWhateverTheAnswer) {
  for (auto answer : {FakeInstance::Answer::line, FakeInstance::Answer::close_silently, FakeInstance::Answer::never}) {
    std::filesystem::remove(socket);
    FakeInstance fake(socket, answer);
    EXPECT_TRUE(try_hand_over(only_minimized(), socket, 300ms)) << static_cast<int>(answer);
    EXPECT_EQ(fake.received(), hand_over_line(only_minimized()));
  }
}

TEST_F(HandOverTest, NoInstanceMeansGoOnAsTheFirst) {
  EXPECT_FALSE(try_hand_over(CliArgs{}, socket, 300ms)) << "no socket";

  box.write_file("ondrix-test", "");
  EXPECT_FALSE(try_hand_over(CliArgs{}, socket, 300ms)) << "a plain file";
  std::filesystem::remove(socket);

  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  EXPECT_FALSE(try_hand_over(CliArgs{}, socket, 300ms)) << "a stale socket";
}

TEST_F(HandOverTest, ASocketOfAnotherUserNeverGetsTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  FakeInstance fake(socket, FakeInstance::Answer::line);
  ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(try_hand_over(only_minimized(), socket, 300ms));
}

TEST_F(HandOverTest, AServerRunByAnotherUserNeverGetsTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // The server runs as another user; the file is then given to us, so only the check
  // of the server's own credentials can tell.
  ::chmod(box.path().c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) ::_exit(11);
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) ::_exit(13);
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    ::_exit(::recv(client, &c, 1, 0) > 0 ? 1 : 0);  // 1: the client wrote to us
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
  EXPECT_FALSE(try_hand_over(only_minimized(), socket, 2000ms));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request reached another user's server";
  ::close(ready[0]);
  ::close(ready[1]);
}

// The real server behind the socket, as a first instance runs it.
class StartTest : public HandOverTest {
 protected:
  void serve(ipc::Listener listener) { server = ipc::Server::serve(rt.executor(), std::move(listener), delegate); }
  void TearDown() override {
    if (server) {
      server->stop();
      EXPECT_TRUE(ondrix::testing::wait_until([&] { return server->finished(); }));
    }
  }
  runtime::Runtime rt{2, 1};
  std::shared_ptr<ondrix::testing::RecordingDelegate> delegate =
      std::make_shared<ondrix::testing::RecordingDelegate>();
  std::shared_ptr<ipc::Server> server;
};

TEST_F(StartTest, SecondStartHandsOverToTheFirst) {
  auto first = decide_start(CliArgs{}, socket);
  ASSERT_EQ(first.role, StartDecision::Role::first_instance);
  ASSERT_TRUE(first.listener.has_value());
  serve(std::move(*first.listener));

  EXPECT_EQ(decide_start(CliArgs{}, socket).role, StartDecision::Role::handed_over);
  CliArgs request;
  request.url = "https://a.test/f.iso";
  request.queue_only = true;
  EXPECT_EQ(decide_start(request, socket).role, StartDecision::Role::handed_over);

  ASSERT_TRUE(ondrix::testing::wait_until([&] { return delegate->cli_calls().size() == 1; }));
  EXPECT_EQ(delegate->show_count(), 1);
  EXPECT_EQ(delegate->cli_calls()[0], request);
}

TEST_F(StartTest, StaleSocketIsReplacedByTheNextStart) {
  {
    // An earlier instance leaves its lock file behind, as every instance does.
    auto earlier = decide_start(CliArgs{}, socket);
    ASSERT_TRUE(earlier.listener.has_value());
  }
  // A killed instance leaves its socket file too: one nobody listens on.
  int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(leftover);

  auto next = decide_start(CliArgs{}, socket);
  ASSERT_EQ(next.role, StartDecision::Role::first_instance);
  ASSERT_TRUE(next.listener.has_value()) << (next.pipe_error ? next.pipe_error->message : "");
  serve(std::move(*next.listener));
  EXPECT_EQ(decide_start(only_minimized(), socket).role, StartDecision::Role::handed_over);
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return delegate->cli_calls().size() == 1; }));
}

TEST_F(StartTest, SimultaneousStartsMakeOneFirstInstance) {
  constexpr int kStarts = 6;
  std::vector<StartDecision> decisions(kStarts);
  std::vector<std::thread> starts;
  std::atomic<int> ready{0};
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      CliArgs request;
      request.dir = "/start-" + std::to_string(i);
      ++ready;
      while (ready < kStarts) std::this_thread::yield();
      decisions[i] = decide_start(request, socket);
    });
  }
  for (auto& t : starts) t.join();

  int first = 0;
  for (auto& d : decisions) {
    if (d.role == StartDecision::Role::first_instance) {
      ++first;
      ASSERT_TRUE(d.listener.has_value()) << (d.pipe_error ? d.pipe_error->message : "");
      serve(std::move(*d.listener));
    }
  }
  ASSERT_EQ(first, 1);
  // The losers' lines wait in the socket until the winner serves it: none is lost.
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return delegate->cli_calls().size() == kStarts - 1; }));
}

// Two starts that reach different sockets (XDG_RUNTIME_DIR set in one, missing or unusable
// in the other) still share the data folder: its lock makes the second hand over to the
// socket the first recorded, or stop.
TEST_F(StartTest, TheDataFolderLockHandsOverOrStopsASecondFirstInstance) {
  const std::filesystem::path data = box / "config" / "ondrix";
  auto first = decide_start(CliArgs{}, socket);
  ASSERT_TRUE(first.listener.has_value());
  DataClaim held = claim_data_folder(CliArgs{}, data, first.listener->path(), 300ms);
  ASSERT_TRUE(held.lock.held());
  EXPECT_FALSE(held.handed_over);
  EXPECT_EQ(box.read_file("config/ondrix/instance.lock"), socket.string());
  serve(std::move(*first.listener));

  // The second start's own socket is elsewhere and free: it alone would run as a first
  // instance on the same list.
  auto elsewhere = decide_start(only_minimized(), box / "other-runtime-socket");
  ASSERT_EQ(elsewhere.role, StartDecision::Role::first_instance);
  DataClaim second = claim_data_folder(only_minimized(), data, elsewhere.listener->path(), 300ms);
  EXPECT_FALSE(second.lock.held());
  EXPECT_TRUE(second.handed_over);
  EXPECT_TRUE(second.error.empty());
  ASSERT_TRUE(ondrix::testing::wait_until([&] { return delegate->cli_calls().size() == 1; }));
  EXPECT_EQ(delegate->cli_calls()[0], only_minimized());

  // A holder that recorded no socket (it runs without one) cannot be reached: a clear
  // refusal, not a second instance.
  DataClaim silent_holder =
      claim_data_folder(CliArgs{}, box / "config2", std::filesystem::path(), 300ms);
  ASSERT_TRUE(silent_holder.lock.held());
  DataClaim refused =
      claim_data_folder(CliArgs{}, box / "config2", elsewhere.listener->path(), 300ms);
  EXPECT_FALSE(refused.lock.held());
  EXPECT_FALSE(refused.handed_over);
  EXPECT_NE(refused.error.find((box / "config2").string()), std::string::npos) << refused.error;

  // Once the holder is gone the folder is free again.
  silent_holder = DataClaim{};
  EXPECT_TRUE(
      claim_data_folder(CliArgs{}, box / "config2", std::filesystem::path(), 300ms).lock.held());
}

// The holder ends while a second start waits on the lock: that start wins the folder
// then and runs as the first instance, with its own socket recorded.
TEST_F(StartTest, AStartThatWaitsWinsTheDataFolderWhenTheHolderEnds) {
  const std::filesystem::path data = box / "config3";
  auto holder = std::make_unique<DataClaim>(
      claim_data_folder(CliArgs{}, data, std::filesystem::path(), 300ms));
  ASSERT_TRUE(holder->lock.held());
  std::thread ends([&] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  DataClaim second = claim_data_folder(CliArgs{}, data, socket, 20s);
  ends.join();
  EXPECT_TRUE(second.lock.held());
  EXPECT_FALSE(second.handed_over);
  EXPECT_TRUE(second.error.empty()) << second.error;
  EXPECT_EQ(box.read_file("config3/instance.lock"), socket.string());
}

}  // namespace
}  // namespace ondrix::main
