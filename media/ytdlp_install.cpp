// Installation of the extractor program in the tools folder, and its weekly self-update.
//
// The program takes its name only whole and checked: it is written to "yt-dlp.part"
// (0600, synced), hashed from disk, made executable once the digest matched and only
// then renamed. Installations and self-updates of the process run one at a time; the
// file work runs on the engine's blocking pool. A self-update runs as a task of its own
// beside the analysis that found it due; its start counts as the day's try. It updates a
// copy ("yt-dlp.update"), which the program rewrites in place, and renames that over the
// program only while no analysis runs it (use_program).
#include "media/ytdlp_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "engine/detail/download_internal.hpp"
#include "engine/download.hpp"
#include "httpclient/status.hpp"
#include "media/ytdlp.hpp"
#include "media/ytdlp_proxy.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#ifndef ONDRIX_YTDLP_RELEASE_URL
#define ONDRIX_YTDLP_RELEASE_URL ""
#endif

namespace ondrix::ytdlp {

namespace fs = std::filesystem;

namespace {

// The process's program file: analyses share it, a self-update's swap holds it alone.
runtime::SharedGate& program_gate() {
  static runtime::SharedGate gate;
  return gate;
}

// A release's list holds a few dozen lines; anything far larger is not one.
constexpr std::size_t kMaxChecksumListBytes = std::size_t{1} << 20;

template <class F>
auto on_pool(F f) {
  return runtime::run_blocking(download::blocking_pool(), std::move(f));
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// A program file worth running: a non-empty regular file we may execute. Anything else
// (an empty file left by a crash, a file without its mode) is installed afresh, since its
// own self-update could not repair it.
bool usable_program(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0 && ::access(program.c_str(), X_OK) == 0;
}

// One token: whoever holds it installs or updates.
class InstallLock {
 public:
  class Held {
   public:
    explicit Held(runtime::Queue<int> q) : q_(std::move(q)) {}
    Held(Held&& o) noexcept : q_(o.q_), held_(std::exchange(o.held_, false)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      int token = 1;
      if (held_) q_.try_send(token);
    }

   private:
    runtime::Queue<int> q_;
    bool held_ = true;
  };

  InstallLock() : q_(1) {
    int token = 1;
    q_.try_send(token);
  }
  // Waits for the token; a cancelled wait has taken nothing.
  asio::awaitable<Held> acquire() {
    co_await q_.receive();
    co_return Held(q_);
  }
  // The token when it is free now.
  std::optional<Held> try_acquire() {
    if (!q_.try_receive()) return std::nullopt;
    return Held(q_);
  }

 private:
  runtime::Queue<int> q_;
};

InstallLock& install_lock() {
  static InstallLock lock;
  return lock;
}

// Counts an update as tried: the program's time is set so that the next one is due a
// day from now. Done before the update runs, so that one that fails, hangs or dies with
// the process is not tried again by every analysis.
void mark_update_tried(const fs::path& program) {
  std::error_code ec;
  fs::last_write_time(program, fs::file_time_type::clock::now() - kUpdatePeriod + kUpdateRetry, ec);
}

// Writes all of `data`; the error is the system's text.
Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{errno_text(errno)};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// The program's bytes in `copy` (written afresh, with the installed program's mode): what
// the self-update rewrites.
bool copy_program(const fs::path& program, const fs::path& copy) {
  UniqueFd in(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!out || ::fchmod(out.get(), 0755) != 0) return false;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
  }
  return !out.close();
}

// The updated copy, synced (the program writes it without), when it is worth running.
bool copy_ready(const fs::path& copy) {
  if (!usable_program(copy)) return false;
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && ::fsync(fd.get()) == 0;
}

// Runs a program file this process has just written. A process started meanwhile on
// another thread holds a copy of the writing descriptor until its own exec, and the
// kernel runs no file open for writing (ETXTBSY): such a start is tried again shortly,
// a few times.
asio::awaitable<runtime::ProcessResult> run_written_program(runtime::ProcessOptions o) {
  constexpr int kTries = 20;
  for (int tried = 1;; ++tried) {
    auto r = co_await runtime::run_process(o);
    const bool busy =
        !r && r.error().kind == runtime::ProcessError::Kind::Spawn && r.error().code == ETXTBSY;
    if (!busy || tried == kTries) co_return r;
    co_await runtime::sleep(std::chrono::milliseconds(50));
  }
}

// Killed at `time_limit`, like an analysis: a stalled update must not hold the lock,
// which `held` keeps until the update has ended.
asio::awaitable<void> self_update(fs::path program, std::chrono::milliseconds time_limit, InstallLock::Held held) {
  const fs::path copy = program.parent_path() / (std::string(kProgramName) + ".update");
  const auto drop_copy = [&copy] {
    std::error_code ec;
    fs::remove(copy, ec);
  };
  if (!co_await on_pool([&] { return copy_program(program, copy); })) {
    co_await on_pool(drop_copy);
    co_return;
  }
  auto o = command(copy);
  proxy_args(o, co_await resolve_proxy(root_address(release_url())));
  // No option file either: one found there could point the update elsewhere.
  o.argv.insert(o.argv.end(), {"--ignore-config", "-U"});
  // Both outputs are read (so the program never blocks on them) and dropped.
  o.stdout_mode = runtime::Stdio::Capture;
  o.stderr_mode = runtime::Stdio::Capture;
  o.capture_limit = 64 << 10;
  o.time_limit = time_limit;
  auto r = co_await run_written_program(std::move(o));
  if (!r || !r->success() || !co_await on_pool([&copy] { return copy_ready(copy); })) {
    // Tried again a day after it started.
    co_await on_pool(drop_copy);
    co_return;
  }
  bool swapped = false;
  {
    // Analyses under way end first (each within its limit); those that start meanwhile
    // wait for the rename.
    const auto swap = co_await program_gate().exclusive();
    swapped = co_await on_pool([&] { return ::rename(copy.c_str(), program.c_str()) == 0; });
  }
  if (!swapped) {
    co_await on_pool(drop_copy);
    co_return;
  }
  // A new week starts also when the program was already current.
  co_await on_pool([&program] {
    sync_folder(program.parent_path());
    (void)::utimensat(AT_FDCWD, program.c_str(), nullptr, 0);
  });
  (void)held;
}

// The whole body as text, refused beyond `limit` bytes.
asio::awaitable<Result<std::string, std::string>> read_text(httpclient::Response response,
                                                            std::string_view name,
                                                            std::size_t limit) {
  const std::string too_large =
      std::string(name) + " larger than " + std::to_string(limit >> 10) + " KiB";
  if (const auto n = response.head().content_length; n && *n > limit) co_return Err{too_large};
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return Err{std::move(chunk.error().message)};
    if (!*chunk) break;
    if ((*chunk)->size() > limit - body.size()) co_return Err{too_large};
    body += **chunk;
  }
  co_return text::decode_lossy(body);
}

// Streams the body into `part`, created private and synced before it is closed.
asio::awaitable<Result<void, std::string>> save_body(httpclient::Response response, const fs::path& part) {
  auto opened = co_await on_pool([&part]() -> Result<UniqueFd, std::string> {
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Err{errno_text(errno)};
    // An older file of that name keeps its mode through O_TRUNC.
    if (::fchmod(fd.get(), 0600) != 0) return Err{errno_text(errno)};
    return fd;
  });
  if (!opened) co_return Err{std::move(opened.error())};
  UniqueFd fd = std::move(*opened);
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return Err{std::move(chunk.error().message)};
    if (!*chunk) break;
    const std::string data = std::move(**chunk);
    auto written = co_await on_pool([&] { return write_all(fd.get(), data); });
    if (!written) co_return Err{std::move(written.error())};
  }
  co_return co_await on_pool([&]() -> Result<void, std::string> {
    if (::fsync(fd.get()) != 0) return Err{errno_text(errno)};
    if (auto ec = fd.close()) return Err{ec.message()};
    return {};
  });
}

asio::awaitable<Result<fs::path, Error>> install(const fs::path& tools_dir, const fs::path& program,
                                                 std::shared_ptr<httpclient::Client> client) {
  const std::error_code made = co_await on_pool([&tools_dir] {
    std::error_code ec;
    fs::create_directories(tools_dir, ec);
    return ec;
  });
  if (made) co_return Err{Error::install(made.message())};

  const std::string base = release_url();
  auto list_response = co_await fetch(base + "/SHA2-256SUMS", client);
  if (!list_response) co_return Err{std::move(list_response.error())};
  auto list = co_await read_text(std::move(*list_response), "SHA2-256SUMS", kMaxChecksumListBytes);
  if (!list) co_return Err{Error::install(std::move(list.error()))};
  const auto expected = expected_digest(*list);
  if (!expected) co_return Err{Error::install("hash not found in SHA2-256SUMS")};

  const fs::path part = tools_dir / (std::string(kProgramName) + ".part");
  auto response = co_await fetch(base + "/" + std::string(kProgramName), client);
  if (!response) co_return Err{std::move(response.error())};
  if (auto saved = co_await save_body(std::move(*response), part); !saved) {
    co_return Err{Error::install(std::move(saved.error()))};
  }

  co_return co_await on_pool([&]() -> Result<fs::path, Error> {
    auto actual = sha256_file(part);
    if (!actual) return Err{Error::install(std::move(actual.error()))};
    if (*actual != *expected) {
      std::error_code ec;
      fs::remove(part, ec);
      return Err{Error::checksum()};
    }
    if (::chmod(part.c_str(), 0755) != 0) return Err{Error::install(errno_text(errno))};
    if (::rename(part.c_str(), program.c_str()) != 0) return Err{Error::install(errno_text(errno))};
    sync_folder(tools_dir);
    return program;
  });
}

}  // namespace

asio::awaitable<runtime::SharedGate::Hold> use_program() {
  co_return co_await program_gate().shared();
}

std::string release_url() {
  std::string url = ONDRIX_YTDLP_RELEASE_URL;
  if (const char* env = std::getenv("ONDRIX_YTDLP_RELEASE_URL"); env != nullptr && *env != '\0') url = env;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string root_address(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const auto host_end = address.find_first_of("/?#", scheme_end + 3);
  return std::string(address.substr(0, host_end)) + "/";
}

std::optional<std::string> expected_digest(std::string_view list) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first white-space character, Unicode included.
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (text::trim_start(line.substr(i)).size() != line.size() - i) {
        cut = i;
        break;
      }
    }
    if (cut == std::string_view::npos) continue;
    std::string_view name = text::trim(line.substr(cut));
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != kProgramName) continue;
    return text::ascii_lower(text::trim(line.substr(0, cut)));
  }
  return std::nullopt;
}

bool update_due(fs::file_time_type modified, fs::file_time_type now) {
  return now >= modified && now - modified > kUpdatePeriod;
}

Result<std::string, std::string> sha256_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Err{errno_text(errno)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err{std::string("SHA-256 unavailable")};
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{errno_text(errno)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Err{std::string("SHA-256 failed")};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

asio::awaitable<Result<httpclient::Response, Error>> fetch(std::string address,
                                                           std::shared_ptr<httpclient::Client> client) {
  httpclient::Request request;
  request.url = address;
  // A release reached over https stays on https: a redirect to http would let anyone on
  // the path hand over both the program and its digest.
  auto downgraded = std::make_shared<std::atomic<bool>>(false);
  if (address.starts_with("https:")) {
    request.allow_connect = [downgraded](const httpclient::ConnectAttempt& attempt) {
      if (attempt.url.starts_with("https:")) return true;
      *downgraded = true;
      return false;
    };
  }
  auto r = co_await client->send(std::move(request));
  if (!r && *downgraded) co_return Err{Error::install(address + " : redirect from https to http refused")};
  if (!r) co_return Err{Error::install(download::detail::network_error(r.error()))};
  const int status = r->head().status;
  if (status < 200 || status > 299) co_return Err{Error::install(address + " : " + httpclient::status_text(status))};
  co_return std::move(*r);
}

asio::awaitable<Result<fs::path, Error>> ensure_installed(
    std::shared_ptr<httpclient::Client> client, fs::path tools_dir,
    std::chrono::milliseconds update_limit) {
  const fs::path program = tools_dir / std::string(kProgramName);
  // A usable program is run as it is while another caller installs or updates: only a
  // missing one is waited for.
  const auto due = [&program]() -> std::optional<bool> {
    if (!usable_program(program)) return std::nullopt;
    std::error_code ec;
    const auto mtime = fs::last_write_time(program, ec);
    return !ec && update_due(mtime, fs::file_time_type::clock::now());
  };
  if (const auto state = co_await on_pool(due)) {
    if (!*state) co_return program;
    auto held = install_lock().try_acquire();
    // Checked again under the lock: the update just ended may have been this one.
    if (held && co_await on_pool(due) == std::optional<bool>(true)) {
      co_await on_pool([&program] { mark_update_tried(program); });
      // Beside the caller, which runs the program as it is meanwhile.
      asio::co_spawn(co_await asio::this_coro::executor, self_update(program, update_limit, std::move(*held)),
                     asio::detached);
    }
    co_return program;
  }
  auto held = co_await install_lock().acquire();
  // A caller before us may have installed it meanwhile.
  if (co_await on_pool(due)) co_return program;
  co_return co_await install(tools_dir, program, std::move(client));
}

}  // namespace ondrix::ytdlp
