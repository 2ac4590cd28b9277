// Stands in for a new ondrix-desktop that an installer starts: records its arguments
// and session into started.json beside itself, then exits.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/json.hpp"

int main(int argc, char** argv) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  ondrix::json::Value record = ondrix::json::Value::object();
  record["argc"] = argc;
  record["argv0"] = argv[0];
  record["session_leader"] = ::getsid(0) == ::getpid();
  const std::string tmp = dir + "/started.json.tmp";
  { std::ofstream(tmp) << record.dump(); }
  return std::rename(tmp.c_str(), (dir + "/started.json").c_str()) == 0 ? 0 : 3;
}
