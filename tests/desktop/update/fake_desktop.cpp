// Stands in for an ondrix-desktop that an installer starts (the new one, or the old one
// again after a failure): records its arguments, session and the reason of a failed
// update into started.json beside itself, then exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
  const char* failed = std::getenv("ONDRIX_UPDATE_FAILED");
  record["update_failed"] = failed ? ondrix::json::Value(failed) : ondrix::json::Value();
  const char* reason = std::getenv("ONDRIX_UPDATE_FAILED_REASON");
  record["update_failed_reason"] = reason ? ondrix::json::Value(reason) : ondrix::json::Value();
  const std::string tmp = dir + "/started.json.tmp";
  { std::ofstream(tmp) << record.dump(); }
  return std::rename(tmp.c_str(), (dir + "/started.json").c_str()) == 0 ? 0 : 3;
}
