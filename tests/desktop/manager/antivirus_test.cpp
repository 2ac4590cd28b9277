#include "apps/desktop/manager/antivirus.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <future>

#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::antivirus {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using namespace std::chrono_literals;


TEST(InternetMark, ZoneTextTable) {
  const std::string fixed = "[ZoneTransfer]\r\nZoneId=3\r\n";
  struct Case {
    std::optional<std::string> referer;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"https://site.test/page?q=1", "https://cdn.test/f.zip?token=s#x",
       fixed + "ReferrerUrl=https://site.test/page\r\nHostUrl=https://cdn.test/f.zip\r\n"},
      {std::nullopt, "http://h.test/a#frag?b", fixed + "HostUrl=http://h.test/a\r\n"},
      {"ftp://site.test/", "http://h.test/a", fixed + "HostUrl=http://h.test/a\r\n"},
      {"HTTP://site.test/", "HTTP://h.test/a", fixed},
      {std::nullopt, "htt", fixed},
      // Credentials never travel with the file.
      {"https://me:secret@site.test/p", "http://user:pw@h.test:8080/a@b",
       fixed + "ReferrerUrl=https://site.test/p\r\nHostUrl=http://h.test:8080/a@b\r\n"},
      // A control character could forge a line of its own: the address is left out.
      {"https://site.test/\r\nZoneId=0", "http://h.test/a\nZoneId=0", fixed},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_identifier(c.referer, c.url), c.expected) << c.url;
}

TEST(InternetMark, WritesTheAttributesAndReportsFailure) {
  Sandbox box("ondrix-av");
  const fs::path file = box.write_file("f.zip", "x");
  mark_internet(file, std::string("https://a:b@site.test/p?x"), "https://cdn.test/f.zip?t");
  auto read_attr = [&](const char* name) {
    char buf[512];
    const ssize_t n = ::getxattr(file.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(read_attr("user.Zone.Identifier"),
            "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://site.test/p\r\nHostUrl=https://cdn.test/f.zip\r\n");
  EXPECT_EQ(read_attr("user.xdg.origin.url"), "https://cdn.test/f.zip");
  EXPECT_EQ(read_attr("user.xdg.referrer.url"), "https://site.test/p");

  const fs::path missing = box / "gone.zip";
  ::testing::internal::CaptureStderr();
  mark_internet(missing, std::nullopt, "https://cdn.test/f");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "marque Internet impossible sur " + missing.native() + " : " + std::strerror(ENOENT) + "\n");
}

TEST(ScanDecision, ExtensionOfTheLastComponent) {
  settings::AntivirusSettings s;
  s.scan = true;
  s.extensions = "exe zip";
  struct Case {
    const char* name;
    bool scanned;
  };
  const std::vector<Case> cases{{"/d/My.Setup v2.EXE", true}, {"/d/a.zip", true},   {"/d/.exe", false},
                                {"/d/file.", false},          {"/d/README", false}, {"/d/x.pdf", false},
                                {"/d.exe/file", false}};
  for (const auto& c : cases) EXPECT_EQ(should_scan(s, c.name), c.scanned) << c.name;
  s.extensions = "";
  EXPECT_FALSE(should_scan(s, "/d/a.exe"));
  s.extensions = "exe";
  s.scan = false;
  EXPECT_FALSE(should_scan(s, "/d/a.exe"));
}

class Scanners : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    bin = box.make_dir("bin");
    options.search_path = bin.native();
    options.clamd_config = box / "no-clamd.conf";
    options.time_limit = 10s;
  }

  // A scanner program that records its arguments and environment, then exits with `code`.
  void fake(const std::string& name, int code, const std::string& extra = "") {
    const fs::path p = box.write_file("bin/" + name,
                                      "#!/bin/sh\n"
                                      "printf '%s\\n' \"$@\" > '" + (box / (name + ".args")).native() + "'\n"
                                      "printf '%s' \"$ONDRIX_SCAN_PATH\" > '" + (box / (name + ".env")).native() +
                                          "'\n" + extra + "exit " + std::to_string(code) + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }

  ScanResult scan_with(const settings::AntivirusSettings& s, const fs::path& file) {
    auto scanner = choose_scanner(s, file, options);
    if (!scanner) return {"none", ""};
    return asio::co_spawn(rt.executor(), run_scanner(*scanner, file, options), asio::use_future).get();
  }

  runtime::Runtime rt{2, 2};
  Sandbox box{"ondrix-scan"};
  fs::path bin;
  Options options;
};

TEST_F(Scanners, ConfiguredCommandLine) {
  fake("myscan", 0);
  const fs::path file = box.write_file("dir with space/a b.exe", "x");
  settings::AntivirusSettings s;
  s.command = "  \"myscan\" ";
  // A no-break space (U+00A0) and an ideographic space (U+3000) separate too.
  s.args = "--file=%f  -q\t%f%f\u00a0-x\u3000\u00e9t\u00e9";
  EXPECT_EQ(scan_with(s, file), (ScanResult{"clean", "Scanned by l'antivirus: no threat."}));
  const std::string p = file.native();
  EXPECT_EQ(box.read_file("myscan.args"), "--file=" + p + "\n-q\n" + p + p + "\n-x\n\u00e9t\u00e9\n");
  EXPECT_EQ(box.read_file("myscan.env"), p);
}

TEST_F(Scanners, ExitCodesTable) {
  const fs::path file = box.write_file("a.exe", "x");
  struct Case {
    std::string command;  // empty: the default scanner (ClamAV)
    std::string program;  // the fake that is installed
    int code;
    ScanResult expected;
  };
  const std::vector<Case> cases{
      {"myscan", "myscan", 1, {"threat", "The antivirus reports a problem (code 1): do not open this file."}},
      {"myscan", "myscan", 2, {"threat", "The antivirus reports a problem (code 2): do not open this file."}},
      // ClamAV configured by hand is read by its own codes: 2 is a failure, not a threat.
      {"clamscan", "clamscan", 2, {"unavailable", "ClamAV could not scan the file (code 2)."}},
      {"clamscan", "clamscan", 1, {"threat", "The antivirus reports a problem (code 1): do not open this file."}},
      {"", "clamscan", 0, {"clean", "Scanned by ClamAV: no threat."}},
      {"", "clamscan", 1, {"threat", "Threat detected by ClamAV: do not open this file."}},
      {"", "clamscan", 2, {"unavailable", "ClamAV could not scan the file (code 2)."}},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin);
    fs::create_directories(bin);
    fake(c.program, c.code);
    settings::AntivirusSettings s;
    s.command = c.command;
    EXPECT_EQ(scan_with(s, file), c.expected) << c.command << " exit " << c.code;
  }
  EXPECT_EQ(box.read_file("clamscan.args"), "--no-summary\n" + file.native() + "\n");
}

TEST_F(Scanners, NoScannerAndMissingProgram) {
  const fs::path file = box.write_file("a.exe", "x");
  settings::AntivirusSettings s;
  EXPECT_FALSE(choose_scanner(s, file, options)) << "no ClamAV on the search path";
  s.command = "not-installed-scanner";
  const auto r = scan_with(s, file);
  EXPECT_EQ(r.state, "unavailable");
  EXPECT_EQ(r.message.rfind("Scan by l'antivirus failed: ", 0), 0u) << r.message;
}

TEST_F(Scanners, ClamdScanWhenTheDaemonAnswers) {
  fake("clamscan", 0);
  fake("clamdscan", 0);
  const fs::path file = box.write_file("a.exe", "x");
  settings::AntivirusSettings s;
  EXPECT_EQ(choose_scanner(s, file, options)->program, (bin / "clamscan").native()) << "no daemon configured";

  const fs::path sock = box / "clamd.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  box.write_file("clamd.conf", "# clamd\nLocalSocket " + sock.native() + "\nFixStaleSocket true\n");
  options.clamd_config = box / "clamd.conf";
  auto scanner = choose_scanner(s, file, options);
  ::close(fd);
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->program, (bin / "clamdscan").native());
  EXPECT_EQ(scanner->args, (std::vector<std::string>{"--fdpass", "--no-summary", file.native()}));
  EXPECT_EQ(scanner->name, "ClamAV");
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_s, comm, state;
  stat >> pid_s >> comm >> state;
  return state == "Z" || state.empty();
}

TEST_F(Scanners, TimeLimitKillsTheWholeGroup) {
  const fs::path pidfile = box / "child.pid";
  fake("slowscan", 0, "sleep 300 &\necho $! > '" + pidfile.native() + "'\nwait\n");
  options.time_limit = 300ms;
  settings::AntivirusSettings s;
  s.command = "slowscan";
  const fs::path file = box.write_file("a.exe", "x");
  EXPECT_EQ(scan_with(s, file), (ScanResult{"unavailable", "Scan by l'antivirus took too long: abandoned."}));
  const pid_t child = std::stoi(box.read_file(pidfile));
  EXPECT_TRUE(testing::wait_until([&] { return process_gone(child); }, 10s)) << "the scanner's child survived";
}

TEST(RemovalCheck, PresentOrGone) {
  runtime::Runtime rt{1, 1};
  Sandbox box("ondrix-rm");
  const fs::path file = box.write_file("f.bin", "x");
  auto check = [&](fs::path p) {
    return asio::co_spawn(rt.executor(), check_removed(p, rt.blocking_pool()), asio::use_future).get();
  };
  EXPECT_EQ(check(file), RemovalCheck::Present);
  EXPECT_EQ(check(box / "missing.bin"), RemovalCheck::Gone);
  EXPECT_EQ(check(box / "missing-dir/f.bin"), RemovalCheck::Gone);
}

}  // namespace
}  // namespace ondrix::antivirus
