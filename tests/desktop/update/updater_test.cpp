/*
 * Exercises the real updater against a local HTTPS server, from reading the feed to starting an
 * installer. The fixture publishes an installer with a feed entry signed by a fresh key, and the
 * updater is built from a configuration that trusts that key and the server's certificate. Data
 * passes through check, download, verify and launch in that order, and most tests stop at the step
 * they are about. Tests change the configuration or the server's resources and then build the
 * updater anew. The last two put the page's commands and a recording host on top of the real
 * updater.
 */
#include "apps/desktop/update/updater.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "apps/desktop/update/update.hpp"
#include "engine/i18n.hpp"
#include "tests/desktop/update/fake_host.hpp"
#include "tests/desktop/update/signing.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wait.hpp"

namespace ondrix::update {
namespace {

namespace fs = std::filesystem;
using testing::Resource;
using testing::TestServer;

// A file that cannot be opened gives an empty string, not an error, so callers that need content
// check for it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The signature field is Base64 over the whole signature file, whose own lines are Base64 already,
// so it is encoded twice. The entry is filed under the key of the platform running the test, or
// the updater would not find it.
std::string feed(const std::string& version, const std::string& url, const std::string& signature_file) {
  json::Value f = json::Value::object();
  f["version"] = version;
  f["notes"] = "Better";
  json::Value entry = json::Value::object();
  entry["url"] = url;
  entry["signature"] = testing::base64(signature_file);
  f["platforms"][platform_key()] = std::move(entry);
  return f.dump();
}

// The trusted comment of a release's installer.
std::string release_comment(const std::string& version = "0.4.0") { return installer_comment(version, platform_key()); }

// SetUp fills the configuration but builds no updater. The running version is 0.3.3, so the
// published 0.4.0 counts as newer.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    program_dir = box.make_dir("programs");
    // Stands for the installed program. The ownership checks need a real file whose owner or mode
    // can be changed.
    box.write_file("programs/ondrix-desktop", "old");
    config.endpoint = server.url("/update/latest.json");
    config.public_key = key.public_key_setting();
    // The server's certificate is made for the tests, so without this the TLS connection would be
    // refused.
    config.extra_ca_pem = testing::shared_certificate().cert_pem();
    config.current = main::SemVer{0, 3, 3, "", ""};
    config.program_dir = program_dir;
    // Just a path: the folder is not created here, and one test relies on its absence to show that
    // nothing was staged.
    config.staging_root = box.path() / "data";
  }
  void TearDown() override { i18n::set_language("fr"); }

  // Uses the configuration as it is now, so a test must change it before the call. A refused
  // configuration throws and fails the test with its reason; the test that expects a refusal calls
  // make_updater directly.
  std::shared_ptr<Updater> make() {
    auto made = make_updater(loop.executor(), config);
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }

  // Publishes `installer` as 0.4.0 with a good signature.
  void publish(const std::string& installer, Resource resource = {}) {
    resource.body = installer;
    server.add("/dl/ondrix.run", std::move(resource));
    server.add("/update/latest.json",
               Resource{feed("0.4.0", server.url("/dl/ondrix.run"), key.sign(installer, "ED", release_comment()))});
  }

  testing::Loop loop;
  testing::Sandbox box;
  TestServer server{TestServer::Options{.tls = true}};
  testing::SigningKey key = testing::SigningKey::make();
  UpdaterConfig config;
  fs::path program_dir;
};

TEST_F(UpdaterTest, ChecksTheFeedDirectlyOverHttpsWithTheBuildsAnchors) {
  publish("bytes");
  auto found = loop.run(make()->check());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.4.0");
  EXPECT_EQ((*found)->notes, "Better");
  EXPECT_EQ((*found)->url, server.url("/dl/ondrix.run"));

  // The feed still offers 0.4.0, now equal to the running version. That is a success with nothing
  // found, not an error.
  config.current = main::SemVer{0, 4, 0, "", ""};
  auto same = loop.run(make()->check());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Without the build's anchors the test certificate is trusted by nobody.
  config.extra_ca_pem.clear();
  // An untrusted server has to be an error. An empty answer would read as "no update".
  auto untrusted = loop.run(make()->check());
  EXPECT_FALSE(untrusted);
}

TEST_F(UpdaterTest, FeedFailuresAreErrors) {
  struct Case {
    const char* name;
    Resource resource;
    std::string expected;
  };
  // One byte above the limit: 1048576 + 1.
  Resource too_long{std::string((1 << 20) + 1, ' ')};
  // A chunked reply announces no size, so the limit has to be enforced while the body arrives. The
  // announced one can be refused from its head, hence the two different messages.
  Resource too_long_chunked = too_long;
  too_long_chunked.length = testing::BodyLength::chunked;
  const std::vector<Case> cases = {
      {"404", Resource{"gone", 404}, "Update feed request failed with status: 404 Not Found"},
      {"599", Resource{"?", 599}, "Update feed request failed with status: 599 <unknown status code>"},
      {"not JSON", Resource{"<html>"}, "the update feed is not JSON"},
      {"bad version", Resource{R"({"version":"v0.4.0"})"}, "version is invalid"},
      {"longer than 1 MiB, announced", too_long, "more than the 1048576 allowed"},
      {"longer than 1 MiB, chunked", too_long_chunked, "longer than the 1048576 bytes allowed"},
  };
  for (const Case& c : cases) {
    server.add("/update/latest.json", c.resource);
    auto result = loop.run(make()->check());
    ASSERT_FALSE(result) << c.name;
    // A part of the message is enough, as the error may carry more text around it.
    EXPECT_NE(result.error().find(c.expected), std::string::npos) << c.name << ": " << result.error();
  }
}

// The plain server has a feed and a file ready to serve, so a refusal cannot come from a missing
// resource.
TEST_F(UpdaterTest, RefusesPlainHttpAlsoThroughARedirect) {
  TestServer plain;
  plain.add("/update/latest.json", Resource{feed("0.4.0", "https://x.test/a", key.sign("a"))});
  plain.add("/a.run", Resource{"a"});
  Resource redirect;
  redirect.redirect_status = 302;
  redirect.location = plain.url("/update/latest.json");
  server.add("/update/latest.json", redirect);
  auto result = loop.run(make()->check());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("only https"), std::string::npos) << result.error();

  config.endpoint = plain.url("/update/latest.json");
  // A plain http endpoint is already refused when the updater is built, before any request.
  EXPECT_FALSE(make_updater(loop.executor(), config));

  Release release;
  release.version = "0.4.0";
  release.url = server.url("/dl/ondrix.run");
  redirect.location = plain.url("/a.run");
  server.add("/dl/ondrix.run", redirect);
  // Back to https, or make() would throw before the download is tried.
  config.endpoint = server.url("/update/latest.json");
  auto download = loop.run(make()->download(release, {}));
  ASSERT_FALSE(download);
  // Covers both redirects: the target is refused before it is contacted, not after an answer came
  // back.
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(UpdaterTest, DownloadReportsEachChunkAndItsAnnouncedSize) {
  const std::string installer = testing::random_bytes(300000, 7);
  for (bool chunked : {false, true}) {
    Resource r;
    if (chunked) r.length = testing::BodyLength::chunked;
    publish(installer, r);
    // No signature is set and the download still succeeds: it returns unverified bytes, and verify
    // is a step of its own.
    Release release;
    release.version = "0.4.0";
    release.url = server.url("/dl/ondrix.run");
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    auto bytes = loop.run(make()->download(release, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      progress.emplace_back(done, total);
    }));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, installer);
    ASSERT_FALSE(progress.empty());
    // The last report is the full size, so a progress bar ends complete.
    EXPECT_EQ(progress.back().first, installer.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
      // The total is the same in all reports: the announced size, or nothing at all when the reply
      // is chunked.
      EXPECT_EQ(progress[i].second, chunked ? std::nullopt : std::optional<std::uint64_t>(installer.size()));
      if (i > 0) {
        // Strictly rising: no report repeats a count.
        EXPECT_GT(progress[i].first, progress[i - 1].first);
      }
    }
    const auto requests = server.requests("/dl/ondrix.run");
    ASSERT_FALSE(requests.empty());
    // The server keeps the requests of both rounds, so the last one belongs to this round.
    EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
  }
}

TEST_F(UpdaterTest, DownloadFailuresAreErrors) {
  Release release;
  release.version = "0.4.0";
  release.url = server.url("/dl/ondrix.run");
  server.add("/dl/ondrix.run", Resource{"no", 404});
  auto missing = loop.run(make()->download(release, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");

  // A length above 256 MiB fails at the head, without waiting for a body that never comes.
  Resource huge;
  // 268435457 is 256 × 1024 × 1024 + 1, one byte too many. The reply is a bare head, so code that
  // waited for the body would run into the 20 seconds given to the loop.
  huge.handler = [](const testing::Request&) {
    return testing::RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", false, true};
  };
  server.add("/dl/ondrix.run", huge);
  auto too_big = loop.run(make()->download(release, {}), std::chrono::seconds(20));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("more than the 268435456 allowed"), std::string::npos) << too_big.error();

  // A server that stops sending fails after the idle limit.
  config.idle_timeout = std::chrono::milliseconds(300);
  Resource stalled = Resource::random(100000);
  // 1000 of 100000 bytes arrive, then nothing: the limit must also hold in the middle of a body.
  stalled.stall_after = 1000;
  server.add("/dl/ondrix.run", stalled);
  auto hung = loop.run(make()->download(release, {}), std::chrono::seconds(20));
  EXPECT_FALSE(hung);
  server.add("/update/latest.json", [] {
    Resource r;
    // Here not even the head arrives, and the check has to give up as well.
    r.stall_head = true;
    return r;
  }());
  auto hung_feed = loop.run(make()->check(), std::chrono::seconds(20));
  EXPECT_FALSE(hung_feed);
}

// Root may write whatever the permission bits say, so as root the tests give the file to another
// owner. An ordinary user cannot do that and takes away the write permission instead.
struct Ownership {
  static bool root() { return ::geteuid() == 0; }
};

TEST_F(UpdaterTest, VerifyChecksTheSignatureAndThatTheFolderIsTheUsers) {
  auto updater = make();
  const std::string installer = "#!/bin/sh\nexit 0\n";
  Release release;
  release.version = "0.4.0";
  release.url = server.url("/dl/ondrix.run");
  release.signature = key.sign(installer, "ED", release_comment());
  EXPECT_TRUE(updater->verify(release, installer));
  // One added space is enough to break the signature.
  auto altered = updater->verify(release, installer + " ");
  ASSERT_FALSE(altered);
  EXPECT_NE(altered.error().find("signature"), std::string::npos);

  // A copy installed for the system: the folder, or one of its programs, is not ours.
  const fs::path program = program_dir / "ondrix-desktop";
  if (Ownership::root()) {
    ASSERT_EQ(0, ::chown(program.c_str(), 65534, 65534));
  } else {
    ASSERT_EQ(0, ::chmod(program.c_str(), 0555));
  }
  // Same bytes and same valid signature as accepted above, so the refusal comes from the folder
  // check alone.
  auto foreign = updater->verify(release, installer);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("package manager"), std::string::npos) << foreign.error();
  // launch checks the folder again by itself. A Verified made by hand does not get past it, and it
  // refuses before it creates the staging folder.
  EXPECT_FALSE(updater->launch(Verified{"0.4.0", installer}));
  EXPECT_FALSE(fs::exists(config.staging_root));

  // The program is made ours again first, so that the next refusals are due to the folder.
  ASSERT_EQ(0, Ownership::root() ? ::chown(program.c_str(), 0, 0) : ::chmod(program.c_str(), 0755));
  if (Ownership::root()) {
    ASSERT_EQ(0, ::chown(program_dir.c_str(), 65534, 65534));
  } else {
    ASSERT_EQ(0, ::chmod(program_dir.c_str(), 0555));
  }
  EXPECT_FALSE(updater->verify(release, installer));
  EXPECT_FALSE(check_replaceable(program_dir, {"ondrix-desktop"}));
  if (Ownership::root()) {
    ASSERT_EQ(0, ::chown(program_dir.c_str(), 0, 0));
  } else {
    ASSERT_EQ(0, ::chmod(program_dir.c_str(), 0755));
  }
  // "ondrix-host" was never created here: a program that is not there yet does not stand in the
  // way. A missing folder does, even with no program named.
  EXPECT_TRUE(check_replaceable(program_dir, {"ondrix-desktop", "ondrix-host"}));
  EXPECT_FALSE(check_replaceable(box.path() / "absent", {}));
}

// The signature's trusted comment binds the bytes to one release: an older installer
// signed in its day, offered under a newer version, or one made for another platform is
// refused, and so is one whose signed version is not above the running one.
TEST_F(UpdaterTest, VerifyRefusesAnInstallerSignedForAnotherRelease) {
  auto updater = make();
  const std::string installer = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* name;
    std::string feed_version;
    std::string trusted;
    const char* error;  // part of the refusal, or nullptr when accepted
  };
  const std::string platform = platform_key();
  // "Named twice" repeats the same version and is still refused: two fields count as none. The row
  // with 99.0.0 offers an old installer under a high number, and the signed 0.3.2 decides. In the
  // last two rows feed and signature agree, but 0.3.3 and 0.3.0 are not above the running 0.3.3.
  const std::vector<Case> cases = {
      {"names the feed's version and platform", "0.4.0", release_comment(), nullptr},
      {"other fields beside them", "0.4.0", "timestamp:1700000000\t" + release_comment() + "\tfile:a.run", nullptr},
      {"an old installer under a new version", "99.0.0", installer_comment("0.3.2", platform), "version 0.3.2"},
      {"no version named", "0.4.0", "timestamp:1700000000\tfile:ondrix.run", "version (none)"},
      {"version named twice", "0.4.0", release_comment() + "\tversion:0.4.0", "version (none)"},
      {"another platform", "0.4.0", installer_comment("0.4.0", "linux-other"), "platform linux-other"},
      {"no platform named", "0.4.0", "version:0.4.0", "platform (none)"},
      {"the running version", "0.3.3", installer_comment("0.3.3", platform), "not newer"},
      {"an older version named by the feed too", "0.3.0", installer_comment("0.3.0", platform), "not newer"},
  };
  for (const Case& c : cases) {
    Release release;
    release.version = c.feed_version;
    release.url = server.url("/dl/ondrix.run");
    // The signature is valid in all cases and just the trusted comment varies, so a refusal can
    // come from nothing else.
    release.signature = key.sign(installer, "ED", c.trusted);
    auto verified = updater->verify(release, installer);
    if (!c.error) {
      ASSERT_TRUE(verified) << c.name << ": " << verified.error();
      EXPECT_EQ(verified->version, c.feed_version) << c.name;
      continue;
    }
    ASSERT_FALSE(verified) << c.name;
    EXPECT_NE(verified.error().find(c.error), std::string::npos) << c.name << ": " << verified.error();
  }
}

// The installer runs exactly the verified bytes from a private file, with its arguments,
// in a session of its own and without any descriptor of ours.
TEST_F(UpdaterTest, LaunchStartsTheVerifiedBytesDetached) {
  const std::string installer = read_file(ONDRIX_FAKE_INSTALLER);
  ASSERT_FALSE(installer.empty());
  publish(installer);
  // Has to reappear in the installer's arguments as "4242".
  config.wait_pid = 4242;
  auto updater = make();
  auto found = loop.run(updater->check());
  ASSERT_TRUE(found && *found);
  auto bytes = loop.run(updater->download(**found, {}));
  ASSERT_TRUE(bytes) << bytes.error();
  // The bytes move into the result of verify, and launch takes that result, so what starts is what
  // was checked.
  auto verified = updater->verify(**found, std::move(bytes).value());
  ASSERT_TRUE(verified) << verified.error();

  // A descriptor without close-on-exec, as a socket lock of ours could be.
  const int leaky = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 0);
  auto launched = updater->launch(*verified);
  ::close(leaky);
  ASSERT_TRUE(launched) << launched.error();

  const fs::path record_file = program_dir / "installer-record.json";
  // launch does not wait for the installer, so the test polls for the record that it writes into
  // the target folder.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record_file); }));
  const json::Value record = json::Value::parse(read_file(record_file));
  const auto argv = record["argv"].get<std::vector<std::string>>();
  // The program's own path and five arguments.
  ASSERT_EQ(argv.size(), 6u);
  const fs::path staged = argv[0];
  // Two levels below the root: the file lies in a folder of its own, and both are checked for mode
  // 0700 further down.
  EXPECT_EQ(staged.parent_path().parent_path(), config.staging_root);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--passive", "--target", program_dir.string(), "--wait-pid", "4242"}));
  EXPECT_EQ(record["mode"], 0700);
  EXPECT_EQ(record["dir_mode"], 0700);
  EXPECT_EQ(record["session_leader"], true);
  std::vector<int> fds;
  // Each entry pairs a descriptor number with what it points to. The socket opened above would
  // show up as a fourth number.
  for (const auto& fd : record["fds"]) {
    fds.push_back(fd[0].get<int>());
    if (fd[0].get<int>() <= 2) {
      EXPECT_EQ(fd[1], "/dev/null");
    }
  }
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  // The staged file is still there after the start and holds the same bytes.
  EXPECT_EQ(read_file(staged), installer);
}

// The page's commands against the server, with a host that records the rest.
TEST_F(UpdaterTest, UpdateCommandsAgainstTheServer) {
  auto host = std::make_shared<testing::FakeHost>();
  host->the_updater = make();
  testing::UpdateCommands commands(loop.executor(), host);
  publish("installer-404");
  // Replaces the installer that publish just added. The feed stays valid, so the check succeeds
  // and the download fails.
  server.add("/dl/ondrix.run", Resource{"no", 404});
  auto checked = commands.run("check_update");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->dump(), R"({"available":{"notes":"Better","version":"0.4.0"},"current":"0.3.3"})");
  auto missing = commands.run("install_update");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not download the update: Download request failed with status: 404 Not Found");
  // The failed download used up the pending release; a new check is needed before another try.
  auto after = commands.run("install_update");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "No update pending.");
  for (const auto& entry : host->timeline.entries()) EXPECT_NE(entry, "shutdown_downloads");

  // A bad signature: refused before anything stops.
  publish("installer");
  // The feed now carries a valid signature by the right key, but over other bytes.
  server.add("/update/latest.json", Resource{feed("0.4.0", server.url("/dl/ondrix.run"), key.sign("other"))});
  ASSERT_TRUE(commands.run("check_update"));
  auto forged = commands.run("install_update");
  ASSERT_FALSE(forged);
  // rfind from position 0 compares the beginning alone; more detail may follow.
  EXPECT_EQ(forged.error().rfind("Could not install: the installer's signature is not valid", 0), 0u) << forged.error();
  for (const auto& entry : host->timeline.entries()) EXPECT_NE(entry, "shutdown_downloads");

  // Two installations at once: one takes the update, the other finds nothing.
  const std::string installer = read_file(ONDRIX_FAKE_INSTALLER);
  // Chunked, so the progress events further down have no total to report.
  publish(installer, [] {
    Resource r;
    r.length = testing::BodyLength::chunked;
    return r;
  }());
  ASSERT_TRUE(commands.run("check_update"));
  // Drops the `update` events of the checks, which leaves room for progress events alone.
  host->events.clear();
  // Both are started before either is awaited, so they compete for one pending release.
  auto first = commands.call("install_update");
  auto second = commands.call("install_update");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto a = first.get(), b = second.get();
  // Exactly one succeeds, whichever comes first. The test does not assume an order.
  EXPECT_NE(a.ok(), b.ok());
  EXPECT_EQ((a.ok() ? b : a).error(), "No update pending.");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(program_dir / "installer-record.json"); }));
  std::uint64_t last = 0;
  for (const auto& [name, payload] : host->events) {
    ASSERT_EQ(name, "update-progress");
    const json::Value p = json::Value::parse(payload);
    EXPECT_EQ(payload.rfind("{\"done\":", 0), 0u) << payload;
    EXPECT_EQ(p["total"], nullptr) << payload;  // no Content-Length
    // `last` starts at 0, so the first event must already report some bytes.
    EXPECT_GT(p["done"].get<std::uint64_t>(), last);
    last = p["done"].get<std::uint64_t>();
  }
  // A second download running alongside would have broken the rising counts or this sum.
  EXPECT_EQ(last, installer.size());
  const auto timeline = host->timeline.entries();
  ASSERT_GE(timeline.size(), 2u);
  // No "launch" entry stands between these two: the real updater starts the installer and does not
  // write to the timeline.
  EXPECT_EQ(timeline[timeline.size() - 2], "shutdown_downloads");
  EXPECT_EQ(timeline.back(), "exit 0");
}

// With a Content-Length every progress event carries it.
TEST_F(UpdaterTest, ProgressCarriesTheAnnouncedSize) {
  auto host = std::make_shared<testing::FakeHost>();
  host->the_updater = make();
  testing::UpdateCommands commands(loop.executor(), host);
  const std::string installer = read_file(ONDRIX_FAKE_INSTALLER);
  publish(installer);
  ASSERT_TRUE(commands.run("check_update"));
  // Removes the `update` event of the check, which has no total.
  host->events.clear();
  ASSERT_TRUE(commands.run("install_update"));
  ASSERT_FALSE(host->events.empty());
  for (const auto& [name, payload] : host->events) {
    EXPECT_EQ(json::Value::parse(payload)["total"], installer.size()) << payload;
  }
  // The installer runs on its own after the command has answered. Its record is awaited so that
  // the test does not end while it is still at work in the sandbox.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(program_dir / "installer-record.json"); }));
}

}  // namespace
}  // namespace ondrix::update
