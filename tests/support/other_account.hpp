// Work done as another account (uid and gid 65534), for tests of folders other accounts
// may write: a forked child switches with setresgid/setresuid and reports by its exit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace ondrix::testing {

inline constexpr uid_t kOtherAccount = 65534;

// Why no other account can be used here, or nothing when one can.
inline std::optional<std::string> no_other_account() {
  if (::geteuid() != 0) return "switching to another account needs root";
  return std::nullopt;
}

// Runs `work` (raw system calls only: the child of a threaded process) as the other
// account; true when the switch worked and `work` returned true.
template <class Work>
bool as_other_account(Work&& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
        ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0)
      ::_exit(10);
    ::_exit(work() ? 0 : 11);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ondrix::testing
