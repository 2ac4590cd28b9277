// One running instance per user. A start first offers its command line to a running
// instance over the per-user socket (a second start then ends with exit code 0);
// otherwise it claims the socket and becomes the first instance.
//
// Two starts at the same moment cannot both become first instances: the lock beside
// the socket decides (ipc::Listener), and the start that loses hands its request over
// like a second start once the winner listens.
//
// Threads: everything here blocks the calling thread (the main thread, before any other
// thread or task exists); every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/requests/cli.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "base/fd.hpp"

namespace ondrix::main {

// Bounds one hand-over: connecting, writing the line and waiting for the reply.
inline constexpr std::chrono::milliseconds kHandOverTimeout{3000};
// How long a start that lost the race keeps trying to reach the winner.
inline constexpr std::chrono::milliseconds kRaceTimeout{10000};

// The exact line a second start writes: {"type":"show"} for an empty request, else the
// CliArgs with "type":"cli", compact, keys in ascending byte order, then LF.
std::string hand_over_line(const CliArgs& args);

// Offers `args` to the instance serving `socket`. Returns true when the line was written
// whole (the reply is read and ignored; none coming within the time limit is fine too),
// false when this start is to go on as the first instance: no socket, not a socket of
// this user, a server of another uid, or a failed write. Writes nothing to stdout/stderr.
bool try_hand_over(const CliArgs& args, const std::filesystem::path& socket,
                   std::chrono::milliseconds timeout = kHandOverTimeout);
bool try_hand_over(const CliArgs& args);  // on ipc::pipe_name()

// Claims the per-user socket for this process: bound and listening, not yet served.
Result<ipc::Listener, ipc::Error> create_first_pipe_instance(const std::filesystem::path& socket);
Result<ipc::Listener, ipc::Error> create_first_pipe_instance();  // on ipc::pipe_name()

struct StartDecision {
  enum class Role { handed_over, first_instance };
  Role role = Role::first_instance;
  // First instance: the claimed socket for ipc::Server::serve. Absent when it could not
  // be claimed; `pipe_error` then says why and the instance runs without the socket.
  std::optional<ipc::Listener> listener;
  std::optional<ipc::Error> pipe_error;
};

// The whole decision of a start: hand over; else claim the socket; when another start
// holds the claim, keep handing over until it listens (bounded by `race_timeout`).
StartDecision decide_start(const CliArgs& args, const std::filesystem::path& socket,
                           std::chrono::milliseconds race_timeout = kRaceTimeout);

// The data folder's own lock, held for the life of a first instance: whichever socket a
// start reaches (a runtime folder that differs between two logins, one that cannot be
// used), only one process at a time runs on downloads.json and the .part files. The lock
// file ("instance.lock") holds the socket path of its holder, so a start that finds the
// lock taken hands its request over there.
class DataLock {
 public:
  DataLock() = default;
  explicit DataLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.get() >= 0; }

 private:
  UniqueFd fd_;
};

struct DataClaim {
  DataLock lock;             // held unless another instance has the folder
  bool handed_over = false;  // another instance took the request: exit with code 0
  std::string error;         // another instance has the folder and could not be reached
};

// Locks `folder` (created when missing) for this start and records `socket` in the lock
// file. When another process holds the lock, offers `args` to the socket it recorded,
// retrying within `race_timeout` (the holder may not have written it yet). A folder or
// file that cannot be made or opened gives no lock and no error: the start goes on, and
// the setup step reports an unusable data folder itself.
DataClaim claim_data_folder(const CliArgs& args, const std::filesystem::path& folder,
                            const std::filesystem::path& socket,
                            std::chrono::milliseconds race_timeout = kRaceTimeout);

}  // namespace ondrix::main
