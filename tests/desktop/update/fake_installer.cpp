// Stands in for a release's installer: records how it was started into
// <target>/installer-record.json and exits.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/json.hpp"

int main(int argc, char** argv) {
  using ondrix::json::Value;
  Value record = Value::object();
  Value args = Value::array();
  std::string target;
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    // The last --target wins. One at the very end has no value, and the check on i + 1 keeps the
    // null that closes argv out of the string.
    if (std::strcmp(argv[i], "--target") == 0 && i + 1 < argc) target = argv[i + 1];
  }
  record["argv"] = std::move(args);
  struct stat st {};
  // Follows the link to the running program's own file. The mask drops the file type: 0100700 is
  // recorded as 0700, which is 448 in the JSON.
  if (::stat("/proc/self/exe", &st) == 0) record["mode"] = st.st_mode & 07777;
  struct stat dir_st {};
  std::string self_dir = argv[0];
  self_dir = self_dir.substr(0, self_dir.rfind('/'));
  if (::stat(self_dir.c_str(), &dir_st) == 0) record["dir_mode"] = dir_st.st_mode & 07777;
  Value fds = Value::array();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      // The listing's own descriptor is open only because of this loop, so it is left out of what
      // was inherited.
      if (fd == own) continue;
      char link[512] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      fds.push_back(Value::array({fd, n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string()}));
    }
    ::closedir(d);
  }
  record["fds"] = std::move(fds);
  record["session_leader"] = ::getsid(0) == ::getpid();
  // Without a target there is no place for the record.
  if (target.empty()) return 2;
  const std::string tmp = target + "/installer-record.json.tmp";
  { std::ofstream(tmp) << record.dump(); }
  // Renamed only after the stream above is closed, so whoever sees the final name finds the whole
  // record.
  return std::rename(tmp.c_str(), (target + "/installer-record.json").c_str()) == 0 ? 0 : 3;
}
