#include "apps/desktop/manager/antivirus.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "apps/desktop/manager/manager.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace ondrix::antivirus {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClamAvName = "ClamAV";
constexpr std::string_view kCustomName = "l'antivirus";

std::string translate(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

std::string_view cut_address(std::string_view a) { return a.substr(0, a.find_first_of("?#")); }

std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  for (s = text::trim_start(s); !s.empty(); s = text::trim_start(s)) {
    // A word ends where Unicode white space starts: there trim_start would skip.
    std::size_t j = 0;
    while (j < s.size() && text::trim_start(s.substr(j)).size() == s.size() - j) {
      ++j;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    }
    out.emplace_back(s.substr(0, j));
    s.remove_prefix(j);
  }
  return out;
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

std::string search_path(const Options& o) {
  if (!o.search_path.empty()) return o.search_path;
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

// The first executable `name` in the colon-separated `path`.
std::optional<std::string> find_program(std::string_view name, const std::string& path) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

// Whether the clamd daemon of `config` (its LocalSocket line) accepts a connection.
bool clamd_answers(const fs::path& config) {
  std::ifstream in(config);
  std::string line;
  std::string socket_path;
  while (std::getline(in, line)) {
    auto words = split_white(line);
    if (words.size() >= 2 && words[0] == "LocalSocket") socket_path = words[1];
  }
  if (socket_path.empty()) return false;
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool is_clamav_program(std::string_view program) {
  const auto slash = program.rfind('/');
  const auto base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return base == "clamscan" || base == "clamdscan";
}

// No system-wide record of detections exists here: the answer is always "none".
asio::awaitable<bool> detection_recorded(const fs::path&) { co_return false; }

}  // namespace

std::optional<std::string> mark_address(std::string_view address) {
  std::string_view cut = cut_address(address);
  for (char ch : cut) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string out(cut);
  // The credentials of "scheme://user:pass@host/..." never leave with the file.
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto authority = scheme_end + 3;
    auto authority_end = out.find('/', authority);
    if (authority_end == std::string::npos) authority_end = out.size();
    const auto at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority && at < authority_end) out.erase(authority, at + 1 - authority);
  }
  return out;
}

std::string zone_identifier(const std::optional<std::string>& referer, std::string_view url) {
  auto http_like = [](std::string_view a) { return a.size() >= 4 && a.substr(0, 4) == "http"; };
  std::string out = "[ZoneTransfer]\r\nZoneId=3\r\n";
  if (referer && http_like(*referer))
    if (auto r = mark_address(*referer)) out += "ReferrerUrl=" + *r + "\r\n";
  if (http_like(url))
    if (auto u = mark_address(url)) out += "HostUrl=" + *u + "\r\n";
  return out;
}

void mark_internet(const fs::path& path, const std::optional<std::string>& referer, std::string_view url) {
  const std::string zone = zone_identifier(referer, url);
  if (::setxattr(path.c_str(), "user.Zone.Identifier", zone.data(), zone.size(), 0) != 0) {
    const int e = errno;
    std::cerr << "marque Internet impossible sur " << path.native() << " : " << std::strerror(e) << '\n';
    return;
  }
  // The freedesktop names, for file managers that show where a file came from.
  if (url.size() >= 4 && url.substr(0, 4) == "http")
    if (auto u = mark_address(url)) ::setxattr(path.c_str(), "user.xdg.origin.url", u->data(), u->size(), 0);
  if (referer && referer->size() >= 4 && referer->substr(0, 4) == "http")
    if (auto r = mark_address(*referer)) ::setxattr(path.c_str(), "user.xdg.referrer.url", r->data(), r->size(), 0);
}

bool should_scan(const settings::AntivirusSettings& s, const fs::path& path) {
  if (!s.scan) return false;
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& word : split_white(s.extensions))
    if (word == ext) return true;
  return false;
}

std::optional<Scanner> choose_scanner(const settings::AntivirusSettings& s, const fs::path& file,
                                      const Options& options) {
  std::string_view command = text::trim(s.command);
  if (command.empty()) {
    const std::string path = search_path(options);
    if (auto clamd = find_program("clamdscan", path); clamd && clamd_answers(options.clamd_config))
      return Scanner{*clamd, {"--fdpass", "--no-summary", file.native()}, std::string(kClamAvName), false, true};
    if (auto clam = find_program("clamscan", path))
      return Scanner{*clam, {"--no-summary", file.native()}, std::string(kClamAvName), false, true};
    return std::nullopt;
  }
  while (!command.empty() && command.front() == '"') command.remove_prefix(1);
  while (!command.empty() && command.back() == '"') command.remove_suffix(1);
  Scanner scanner;
  scanner.program = std::string(command);
  for (auto& piece : split_white(s.args)) scanner.args.push_back(replace_all(piece, "%f", file.native()));
  scanner.name = std::string(kCustomName);
  scanner.custom = true;
  scanner.clamav_codes = is_clamav_program(scanner.program);
  return scanner;
}

asio::awaitable<ScanResult> run_scanner(Scanner scanner, fs::path file, Options options) {
  runtime::ProcessOptions p;
  p.argv.push_back(find_program(scanner.program, search_path(options)).value_or(scanner.program));
  for (auto& a : scanner.args) p.argv.push_back(a);
  p.env = {{"ONDRIX_SCAN_PATH", file.native()}};
  p.time_limit = options.time_limit;
  auto r = co_await runtime::run_process(std::move(p));
  if (!r) {
    if (r.error().kind == runtime::ProcessError::Kind::TimedOut)
      co_return ScanResult{"unavailable", i18n::translate_args("av.timeout", {{"name", scanner.name}})};
    co_return ScanResult{"unavailable",
                         i18n::translate_args("av.failed", {{"name", scanner.name}, {"e", r.error().message}})};
  }
  const auto& out = *r;
  if (out.signal != 0) {
    co_return ScanResult{"unavailable", i18n::translate_args("av.failed", {{"name", scanner.name},
                                                                           {"e", std::string(strsignal(out.signal))}})};
  }
  const int code = out.exit_code;
  if (code == 0) co_return ScanResult{"clean", i18n::translate_args("av.clean", {{"name", scanner.name}})};
  if (scanner.clamav_codes) {
    if (code == 1) {
      co_return ScanResult{"threat", scanner.custom ? i18n::translate_args("av.threatOther", {{"code", code}})
                                                    : translate("av.threatDefender")};
    }
    co_return ScanResult{"unavailable", i18n::translate_args("av.defenderFailed", {{"code", code}})};
  }
  co_return ScanResult{"threat", i18n::translate_args("av.threatOther", {{"code", code}})};
}

asio::awaitable<RemovalCheck> check_removed(fs::path file, asio::thread_pool& pool) {
  // An open can wait on the disk (or a scanner's file lock): not on a runtime thread.
  const bool missing = co_await runtime::run_blocking(pool, [&file] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    return errno == ENOENT || errno == ENOTDIR;
  });
  if (!missing) co_return RemovalCheck::Present;
  co_return co_await detection_recorded(file) ? RemovalCheck::Removed : RemovalCheck::Gone;
}

asio::awaitable<void> scan(std::shared_ptr<manager::Manager> manager, std::uint64_t id, fs::path path,
                           settings::AntivirusSettings settings) {
  const Options options = manager->config().scan_options;
  ScanResult result;
  const auto pre = co_await check_removed(path, manager->blocking_pool());
  if (pre == RemovalCheck::Removed) {
    result = {"threat", translate("av.removed")};
  } else if (pre == RemovalCheck::Gone) {
    result = {"unavailable", translate("av.moved")};
  } else {
    if (auto scanner = choose_scanner(settings, path, options)) {
      result = co_await run_scanner(std::move(*scanner), path, options);
    } else {
      result = {"unavailable", translate("av.noDefender")};
    }
    if (co_await check_removed(path, manager->blocking_pool()) == RemovalCheck::Removed) result = {"threat", translate("av.removed")};
  }
  manager->set_scan(id, result.state, result.message);
  if (result.state != "threat") co_await watch_removal(manager, path, id);
}

asio::awaitable<void> watch_removal(std::shared_ptr<manager::Manager> manager, fs::path path, std::uint64_t id) {
  const Options options = manager->config().scan_options;
  for (unsigned cycle = 0; cycle < options.watch_cycles; ++cycle) {
    co_await runtime::sleep(options.watch_period);
    const auto check = co_await check_removed(path, manager->blocking_pool());
    if (check == RemovalCheck::Present) continue;
    if (check == RemovalCheck::Gone) co_return;
    const std::string message = translate("av.removed");
    auto item = manager->find(id);
    if (item && item->path && *item->path == path) manager->set_scan(id, "threat", message);
    co_return;
  }
}

}  // namespace ondrix::antivirus
