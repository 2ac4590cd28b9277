// A private D-Bus session bus and mock services on it (python3-dbusmock), for tests of
// code that talks to desktop services without reaching the user's own bus.
//
// Both run as child processes under `setpriv --pdeathsig KILL` in their own process
// group; the destructors kill and reap them. Construct them on the test's own thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peers.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::testing {

// dbus-daemon with the session configuration on a socket of its own sandbox. The
// constructor returns once the bus answers; throws std::runtime_error otherwise.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  Sandbox sandbox_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

// One mock object claiming `name` on `bus`, with `path` and main `interface`; it has no
// methods until add_method. The constructor returns once the name is owned.
class MockService {
 public:
  MockService(const PrivateSessionBus& bus, std::string name, std::string path, std::string interface);
  // A method of the main interface taking `in_signature`, returning `out_signature`,
  // whose body is the Python `code` (empty: returns nothing). Throws when refused.
  void add_method(const std::string& method, const std::string& in_signature, const std::string& out_signature = "",
                  const std::string& code = "");
  // The calls received so far, one per line as the mock logs them without the time
  // stamp: `ShowItems ["file:///a"] ""`.
  std::vector<std::string> calls() const;

 private:
  const PrivateSessionBus& bus_;
  std::string name_, path_;
  Sandbox sandbox_;
  std::unique_ptr<ChildProcess> mock_;
};

// Runs `argv` to its end (at most 10 s, then it is killed); its exit code, or -1.
int run_to_end(const std::vector<std::string>& argv);

}  // namespace ondrix::testing
