// Installation of the extractor program in the tools folder, and its weekly self-update.
//
// The program takes its name only whole and checked: it is written to "yt-dlp.part"
// (0600, synced), hashed from disk, made executable once the digest matched and only
// then renamed. Installations and self-updates of the process run one at a time.
#include "media/ytdlp_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "httpclient/status.hpp"
#include "media/ytdlp.hpp"
#include "media/ytdlp_proxy.hpp"
#include "runtime/queue.hpp"

#ifndef ONDRIX_YTDLP_RELEASE_URL
#define ONDRIX_YTDLP_RELEASE_URL ""
#endif

namespace ondrix::ytdlp {

namespace fs = std::filesystem;

namespace {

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

 private:
  runtime::Queue<int> q_;
};

InstallLock& install_lock() {
  static InstallLock lock;
  return lock;
}

asio::awaitable<void> self_update(const fs::path& program) {
  auto o = command(program);
  proxy_args(o, root_address(release_url()));
  o.argv.emplace_back("-U");
  // Both outputs are read (so the program never blocks on them) and dropped.
  o.stdout_mode = runtime::Stdio::Capture;
  o.stderr_mode = runtime::Stdio::Capture;
  o.capture_limit = 64 << 10;
  auto r = co_await runtime::run_process(std::move(o));
  if (r && r->success()) {
    // A new week starts also when the program was already current; a failed update is
    // tried again at the next call.
    (void)::utimensat(AT_FDCWD, program.c_str(), nullptr, 0);
  }
}

asio::awaitable<Result<std::string, std::string>> read_text(httpclient::Response response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return Err{std::move(chunk.error().message)};
    if (!*chunk) break;
    body += **chunk;
  }
  co_return text::decode_lossy(body);
}

// Streams the body into `part`, created private and synced before it is closed.
asio::awaitable<Result<void, std::string>> save_body(httpclient::Response response, const fs::path& part) {
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) co_return Err{errno_text(errno)};
  // An older file of that name keeps its mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) co_return Err{errno_text(errno)};
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return Err{std::move(chunk.error().message)};
    if (!*chunk) break;
    std::string_view data = **chunk;
    while (!data.empty()) {
      const ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return Err{errno_text(errno)};
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::fsync(fd.get()) != 0) co_return Err{errno_text(errno)};
  if (auto ec = fd.close()) co_return Err{ec.message()};
  co_return Result<void, std::string>{};
}

void sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

asio::awaitable<Result<fs::path, Error>> install(const fs::path& tools_dir, const fs::path& program,
                                                 std::shared_ptr<httpclient::Client> client) {
  std::error_code ec;
  fs::create_directories(tools_dir, ec);
  if (ec) co_return Err{Error::install(ec.message())};

  const std::string base = release_url();
  auto list_response = co_await fetch(base + "/SHA2-256SUMS", client);
  if (!list_response) co_return Err{Error::install(std::move(list_response.error()))};
  auto list = co_await read_text(std::move(*list_response));
  if (!list) co_return Err{Error::install(std::move(list.error()))};
  const auto expected = expected_digest(*list);
  if (!expected) co_return Err{Error::install("hash not found in SHA2-256SUMS")};

  const fs::path part = tools_dir / (std::string(kProgramName) + ".part");
  auto response = co_await fetch(base + "/" + std::string(kProgramName), client);
  if (!response) co_return Err{Error::install(std::move(response.error()))};
  if (auto saved = co_await save_body(std::move(*response), part); !saved) {
    co_return Err{Error::install(std::move(saved.error()))};
  }

  auto actual = sha256_file(part);
  if (!actual) co_return Err{Error::install(std::move(actual.error()))};
  if (*actual != *expected) {
    fs::remove(part, ec);
    co_return Err{Error::checksum()};
  }
  if (::chmod(part.c_str(), 0755) != 0) co_return Err{Error::install(errno_text(errno))};
  if (::rename(part.c_str(), program.c_str()) != 0) co_return Err{Error::install(errno_text(errno))};
  sync_folder(tools_dir);
  co_return program;
}

}  // namespace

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

asio::awaitable<Result<httpclient::Response, std::string>> fetch(std::string address,
                                                                 std::shared_ptr<httpclient::Client> client) {
  httpclient::Request request;
  request.url = address;
  auto r = co_await client->send(std::move(request));
  if (!r) co_return Err{std::move(r.error().message)};
  const int status = r->head().status;
  if (status < 200 || status > 299) co_return Err{address + " : " + httpclient::status_text(status)};
  co_return std::move(*r);
}

asio::awaitable<Result<fs::path, Error>> ensure_installed(std::shared_ptr<httpclient::Client> client,
                                                          fs::path tools_dir) {
  const fs::path program = tools_dir / std::string(kProgramName);
  auto held = co_await install_lock().acquire();
  if (!usable_program(program)) co_return co_await install(tools_dir, program, std::move(client));
  std::error_code ec;
  const auto mtime = fs::last_write_time(program, ec);
  if (!ec && update_due(mtime, fs::file_time_type::clock::now())) co_await self_update(program);
  co_return program;
}

}  // namespace ondrix::ytdlp
