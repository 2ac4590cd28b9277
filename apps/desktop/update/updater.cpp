/*
 * Fetches the update feed and the installer over HTTPS, checks the installer and starts it as a
 * separate process. make_updater validates the configuration and builds an HttpUpdater, whose
 * calls run in the order check, download, verify, launch. The installer's bytes stay in memory
 * until launch, which writes them to a new private folder and spawns that file. The signature, the
 * signed version and platform, and the right to replace the program's folder are all tested in
 * verify, before the caller stops the downloads; launch repeats the folder test.
 */
#include "apps/desktop/update/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "apps/desktop/update/detached_spawn.hpp"
#include "httpclient/client.hpp"
#include "platform/platform.hpp"
#include "url/url.hpp"

extern char** environ;

namespace ondrix::update {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> announced_length(const httpclient::ResponseHead& head) {
  const auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value has to be one number that fits 64 bits: "12, 12", "12x" or an overflowing
  // number counts as not announced. The size limit is then enforced while reading.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::string errno_text(int error) { return std::strerror(error); }

// Sends one GET and reads its body into memory, within `limit` bytes.
asio::awaitable<Result<std::string, std::string>> fetch(std::shared_ptr<httpclient::Client> client,
                                                        std::string address, std::string accept,
                                                        std::string_view failure, std::uint64_t limit,
                                                        ProgressFn progress) {
  httpclient::Request request;
  request.url = std::move(address);
  request.proxy = "";  // the program's proxy settings do not apply to updates
  request.headers.emplace_back("Accept", std::move(accept));
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return Err{sent.error().message};
  httpclient::Response response = std::move(sent).value();
  const int status = response.head().status;
  if (status < 200 || status > 299)
    co_return Err{std::string(failure) + " request failed with status: " + status_text(status)};
  const std::optional<std::uint64_t> total = announced_length(response.head());
  // Comes before the reserve below, so a huge announced length cannot cause a huge allocation.
  if (total && *total > limit)
    co_return Err{"the server announces " + std::to_string(*total) + " bytes, more than the " +
                  std::to_string(limit) + " allowed"};
  std::string body;
  if (total) body.reserve(static_cast<std::size_t>(*total));
  for (;;) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return Err{chunk.error().message};
    if (!*chunk) break;
    // Needed besides the test of the announced length, which may be absent or wrong. It runs
    // before the append, so `body` never grows past `limit`; an answer of exactly `limit` bytes
    // passes.
    if (body.size() + (*chunk)->size() > limit)
      co_return Err{"the answer is longer than the " + std::to_string(limit) + " bytes allowed"};
    body += **chunk;
    if (progress) progress(body.size(), total);
  }
  co_return body;
}

// A fresh 0700 folder under `root` holding the bytes in a new 0700 file.
Result<fs::path, std::string> stage(const fs::path& root, const std::string& bytes) {
  if (auto made = platform::ensure_private_dir(root); !made)
    return Err{"cannot create " + root.string() + ": " + made.error().text()};
  std::string folder = (root / "update-XXXXXX").string();
  // mkdtemp replaces the X's inside `folder` itself, so the string then names the real folder. The
  // name is new each time and the folder is open to this user alone.
  if (::mkdtemp(folder.data()) == nullptr) return Err{"cannot create a folder in " + root.string() + ": " + errno_text(errno)};
  const fs::path file = fs::path(folder) / "ondrix-update.run";
  // O_EXCL demands that the file is created here, so existing content is never reused or followed
  // through a link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Err{"cannot create " + file.string() + ": " + errno_text(errno)};
  bool good = ::fchmod(fd, 0700) == 0;  // the umask may have taken bits away
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop goes on from `written`; an interrupted
  // call is repeated. Any other failure leaves `written` short, which the test below turns into an
  // error.
  while (good && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  good = good && written == bytes.size() && ::fsync(fd) == 0;
  // Saved now because close and remove_all may overwrite errno before the message is built.
  const int error = errno;
  // Closed in every case, hence the call before `good`. The file must not stay open for writing,
  // or starting it would fail with ETXTBSY. On success the folder is kept, since the installer
  // runs from it.
  good = ::close(fd) == 0 && good;
  if (!good) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return Err{"cannot write " + file.string() + ": " + errno_text(error)};
  }
  return file;
}

// Starts `argv` detached: a new session, stdio on /dev/null, no descriptor of ours.
Result<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which stay alive for the whole call; posix_spawn
  // takes non-const pointers but does not change the text. The closing null marks the end of the
  // list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = 0;
  {
    const DetachedSpawn spawn;
    for (int attempt = 0; attempt < 20; ++attempt) {
      pid_t pid = 0;
      // posix_spawn returns the error number instead of setting errno, so `rc` is what gets
      // compared and reported. With 20 attempts and 25 ms after each, a busy file holds this
      // thread for about half a second at most.
      rc = ::posix_spawn(&pid, args[0], &spawn.actions, &spawn.attr, args.data(), environ);
      // Another thread's child may still hold the file open for writing for an instant.
      if (rc != ETXTBSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (rc != 0) return Err{"cannot start the installer: " + errno_text(rc)};
  return {};
}

// The Updater over HTTP. Its configuration and key are set at construction and not changed
// afterwards; the client is shared by the feed and installer requests.
class HttpUpdater : public Updater {
 public:
  HttpUpdater(std::shared_ptr<httpclient::Client> client, UpdaterConfig config, PublicKey key)
      : client_(std::move(client)), config_(std::move(config)), key_(key) {}

  asio::awaitable<Result<std::optional<Release>, std::string>> check() override {
    auto fetching = fetch(client_, config_.endpoint, "application/json", "Update feed", kMaxFeedBytes, {});
    auto feed = co_await std::move(fetching);
    if (!feed) co_return Err{std::move(feed).error()};
    co_return read_feed(*feed, config_.current, config_.platform);
  }

  asio::awaitable<Result<std::string, std::string>> download(const Release& release, ProgressFn progress) override {
    // The feed reader took only https addresses; redirects stay on https in the client.
    auto fetching = fetch(client_, release.url, "application/octet-stream", "Download", kMaxInstallerBytes,
                          std::move(progress));
    co_return co_await std::move(fetching);
  }

  Result<Verified, std::string> verify(const Release& release, std::string bytes) override {
    // The signature comes first, because the comment tested next can be relied on only once verify
    // has returned it. The bytes are moved into Verified after the last test, so a Verified from
    // here has passed all of them.
    auto trusted = update::verify(bytes, release.signature, key_);
    if (!trusted) return Err{"the installer's signature is not valid: " + trusted.error()};
    if (auto bound = check_installer_comment(*trusted, release.version, config_.platform, config_.current); !bound)
      return Err{bound.error()};
    auto dir = program_dir();
    if (!dir) return Err{dir.error()};
    if (auto replaceable = check_replaceable(*dir, config_.programs); !replaceable) return Err{replaceable.error()};
    return Verified{release.version, std::move(bytes)};
  }

  Result<void, std::string> launch(const Verified& installer) override {
    auto dir = program_dir();
    if (!dir) return Err{dir.error()};
    // Tested again because much time may pass between verify and launch while downloads finish,
    // and the folder's owner or rights may have changed.
    if (auto replaceable = check_replaceable(*dir, config_.programs); !replaceable) return Err{replaceable.error()};
    const fs::path root = config_.staging_root.empty() ? platform::local_dir() : config_.staging_root;
    auto file = stage(root, installer.bytes);
    if (!file) return Err{file.error()};
    // A wait_pid of 0 stands for this process. The command line then ends like "--target
    // /home/u/ondrix --wait-pid 4242".
    const pid_t pid = config_.wait_pid != 0 ? config_.wait_pid : ::getpid();
    return spawn_detached({file->string(), "--passive", "--target", dir->string(), "--wait-pid", std::to_string(pid)});
  }

 private:
  Result<fs::path, std::string> program_dir() const {
    if (!config_.program_dir.empty()) return config_.program_dir;
    std::error_code ec;
    // The link names the file actually being executed, whatever the working directory or argv[0]
    // says.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Err{"cannot find the running program: " + ec.message()};
    return exe.parent_path();
  }

  std::shared_ptr<httpclient::Client> client_;
  UpdaterConfig config_;
  PublicKey key_;
};

}  // namespace

std::string installer_comment(std::string_view version, std::string_view platform) {
  // The tab and the colons are what comment_field splits on, so check_installer_comment can read
  // this text back.
  return "version:" + std::string(version) + "\tplatform:" + std::string(platform);
}

Result<void, std::string> check_installer_comment(std::string_view trusted, std::string_view version,
                                                  std::string_view platform, const main::SemVer& current) {
  // The signature covers the bytes alone; the comment it also covers says which release
  // they are, so that a feed cannot pass an older signed installer off as a newer one.
  const auto signed_version = comment_field(trusted, "version");
  const auto signed_platform = comment_field(trusted, "platform");
  // With 2.0.0 running and a feed offering 2.1.0, a comment for 1.9.0 fails here. If the feed says
  // 1.9.0 as well, this test passes and the comparison with the running version below refuses it;
  // an equal version is refused too.
  if (!signed_version || *signed_version != version)
    return Err{"the installer is signed for version " + std::string(signed_version.value_or("(none)")) +
               ", not the feed's " + std::string(version)};
  if (!signed_platform || *signed_platform != platform)
    return Err{"the installer is signed for platform " + std::string(signed_platform.value_or("(none)")) +
               ", not " + std::string(platform)};
  const auto parsed = main::parse_semver(*signed_version);
  if (!parsed || compare_versions(*parsed, current) <= 0)
    return Err{"the installer's version " + std::string(*signed_version) + " is not newer than the running one"};
  return {};
}

Result<void, std::string> check_replaceable(const fs::path& dir, const std::vector<std::string>& programs) {
  const std::string refusal = "this copy of Ondrix in " + dir.string() +
                              " is updated by the system's package manager, not by Ondrix";
  struct stat st {};
  // Replacing files in a folder needs write access to the folder itself, so it is tested as well
  // as the files. A folder owned by root is refused for an ordinary user even if it is writable.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::access(dir.c_str(), W_OK) != 0)
    return Err{refusal};
  for (const std::string& name : programs) {
    const fs::path file = dir / name;
    // lstat looks at a symbolic link itself, so the owner tested is the link's, while access
    // follows it: a dangling link is refused. A program that does not exist passes, as there is
    // nothing to replace.
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err{refusal};
    }
    if (st.st_uid != ::geteuid() || ::access(file.c_str(), W_OK) != 0) return Err{refusal};
  }
  return {};
}

Result<std::shared_ptr<Updater>, std::string> make_updater(asio::any_io_executor executor, UpdaterConfig config) {
  auto endpoint = url::parse(config.endpoint);
  if (!endpoint || endpoint->scheme() != "https" || endpoint->hostname().empty())
    return Err{"the update feed address is not an https address: " + config.endpoint};
  // The configured key is Base64 of the whole key file, so two decodings follow each other: this
  // one gives the file's text, and parse_public_key decodes the key line in it.
  auto key_file = decode_base64(config.public_key);
  if (!key_file) return Err{"the updater's public key: " + key_file.error()};
  auto key = parse_public_key(*key_file);
  if (!key) return Err{key.error()};
  httpclient::Options options;
  options.connect_timeout = config.connect_timeout;
  options.idle_read_timeout = config.idle_timeout;
  options.first_byte_timeout = config.idle_timeout;  // the feed and the file answer at once
  options.https_only = true;
  options.extra_ca_pem = config.extra_ca_pem;
  options.ca_file = config.ca_file;
  auto client = std::make_shared<httpclient::Client>(std::move(executor), std::move(options));
  // `config` is moved here, after the options have copied their values from it; moving it earlier
  // would leave them empty.
  return std::shared_ptr<Updater>(std::make_shared<HttpUpdater>(std::move(client), std::move(config), *key));
}

}  // namespace ondrix::update
