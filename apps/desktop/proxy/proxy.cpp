/*
 * Turns the stored proxy settings into a working HTTP client and a matching resolver for the
 * extractor, and seals the proxy password on disk. Settings enter through make_client, which in
 * manual mode has manual_url check the address and open the stored password, then flattens the URL
 * with proxy_text for both consumers. Passwords pass through protect, whose key comes from a file
 * shared by every instance of the program for this user. Building a client changes nothing global;
 * only put_in_force does, and build_client calls it after a successful build.
 */
#include "apps/desktop/proxy/proxy.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"
#include "platform/platform.hpp"

namespace ondrix::proxy {
namespace {

std::string text_of(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

// --- The key file ------------------------------------------------------------------

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together, and its outcome
  // holds for the life of the process. sodium_init returns 0 the first time and 1 when the library
  // was already initialised, so both count as ready; only -1 is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

using Fd = UniqueFd;

// The key, or nothing when the file is missing, unreadable or not exactly a key.
std::optional<std::string> read_key(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which then
  // counts as no key.
  Fd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return std::nullopt;
  struct stat st {};
  // The checks go through the open descriptor, so they describe the very file that is read next,
  // even if the path is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    return std::nullopt;
  }
  std::string key(kKeySize, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues from `got`. An interrupted
  // call is retried, while end of file before kKeySize bytes gives nothing rather than a key
  // padded with zeros.
  while (got < kKeySize) {
    const ssize_t n = ::read(f.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Writes all of `bytes`, dropping from the front what each call accepted, since a write may be
// partial. On false, some bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the key, making it first when there is none. A new key is written whole to a
// private temporary file and linked into place, so a concurrent first use (another
// instance) never sees half a key; whoever links first wins and the other reads it.
std::optional<std::string> load_or_create_key() {
  const auto file = secret_key_path();
  if (auto key = read_key(file)) return key;
  if (!platform::ensure_private_dir(file.parent_path())) return std::nullopt;
  std::string key(kKeySize, '\0');
  randombytes_buf(key.data(), key.size());
  // The process id and a random number keep concurrent creators apart, and O_EXCL below refuses a
  // name that exists already. The file sits in the key's own directory because a hard link cannot
  // cross file systems.
  const auto tmp = file.parent_path() / ("secret.key." + std::to_string(::getpid()) + "." +
                                         std::to_string(randombytes_random()) + ".tmp");
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.get() < 0) return std::nullopt;
    // The key gets its final name only after its bytes are written and synced. link fails when the
    // target exists, where rename would replace it and leave blobs sealed with the earlier key
    // impossible to open.
    if (write_all(f.get(), key) && ::fsync(f.get()) == 0) {
      // EEXIST: another process linked its key first; the read below takes that one.
      (void)::link(tmp.c_str(), file.c_str());
    }
  }
  ::unlink(tmp.c_str());
  sodium_memzero(key.data(), key.size());
  // Returning what is on disk, not the key generated above, makes the winner and the loser of the
  // race use the same key. If the write or link failed and no other process made one, this yields
  // nothing.
  return read_key(file);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would give a negative index after the shift.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Refuses empty text, an odd length and any character that is no hex digit. For example, "4f"
// gives 4 * 16 + 15 = 79, the byte 'O'.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = text::hex_digit(text[i]);
    const int lo = text::hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The setters leave '%' alone (as the URL standard does), and the client percent-decodes
// the credentials it is given: "%" must travel as "%25", or "ab%41" would arrive as "abA".
std::string escape_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

bool host_is_acceptable(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    // Without the cast, UTF-8 bytes would be negative where char is signed, and would fall under
    // the 0x20 limit together with control characters and space.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- Manual address and stored password -------------------------------------------

std::filesystem::path secret_key_path() { return platform::local_dir() / "secret.key"; }

Result<std::string, std::string> protect(std::string_view bytes, Direction direction) {
  if (!sodium_ready()) return Err{text_of("proxy.unreadableSession")};
  auto key = direction == Direction::protect ? load_or_create_key() : read_key(secret_key_path());
  if (!key) return Err{text_of("proxy.unreadableSession")};
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  std::string out;
  bool ok = false;
  if (direction == Direction::protect) {
    // The blob is the nonce, then the MAC, then the ciphertext: 24 + 16 + n bytes. A 5-byte
    // password therefore gives 45 bytes, or 90 hex digits.
    out.resize(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + bytes.size());
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // Each call draws a new nonce, so sealing the same password twice gives different blobs. The
    // nonce is no secret, but opening needs it, so it travels in front.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    ok = crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               nonce, k) == 0;
  } else if (bytes.size() >= crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* sealed = nonce + crypto_secretbox_NONCEBYTES;
    // The sealed part still includes the MAC, so the plain text is shorter by its size. A blob too
    // short for nonce and MAC skips this branch and leaves `ok` false.
    const std::size_t sealed_size = bytes.size() - crypto_secretbox_NONCEBYTES;
    out.resize(sealed_size - crypto_secretbox_MACBYTES);
    ok = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), sealed,
                                    sealed_size, nonce, k) == 0;
  }
  sodium_memzero(key->data(), key->size());
  if (!ok) return Err{text_of("proxy.unreadableSession")};
  return out;
}

Result<std::string, std::string> encrypt_password(std::string_view password) {
  auto blob = protect(password, Direction::protect);
  if (!blob) return Err{std::move(blob).error()};
  return to_hex(*blob);
}

Result<url::Url, std::string> manual_url(const settings::ProxySettings& p) {
  const std::string scheme = p.kind == "socks5" ? "socks5h" : p.kind;
  if (!host_is_acceptable(p.host)) return Err{text_of("proxy.badAddress")};
  // Building text and parsing it again applies the URL parser's own host rules. The check after it
  // lets a path of one character pass, since a parser may supply "/" by itself, and uses
  // port_or_default so that a port dropped as the scheme's default still compares equal.
  auto parsed = url::parse(scheme + "://" + p.host + ":" + std::to_string(p.port));
  // The parser must have read exactly our host and port, nothing more.
  if (!parsed || parsed->hostname().empty() || parsed->port_or_default() != p.port ||
      parsed->pathname().size() > 1 || parsed->query() || parsed->fragment()) {
    return Err{text_of("proxy.badAddress")};
  }
  url::Url u = std::move(parsed).value();
  if (p.user.empty()) return u;
  if (!u.set_username(escape_percent(p.user))) return Err{text_of("proxy.badUser")};

  std::string password;
  if (!p.password_enc.empty()) {
    auto blob = from_hex(p.password_enc);
    if (!blob) return Err{text_of("proxy.unreadable")};
    // Without a readable key, or sealed with another one (another account, another
    // machine), nothing opens: the user must type the password again.
    auto opened = protect(*blob, Direction::unprotect);
    if (!opened) return Err{std::move(opened).error()};
    if (!text::is_valid_utf8(*opened)) return Err{text_of("proxy.unreadableRetype")};
    password = std::move(opened).value();
  }
  if (!password.empty() && !u.set_password(escape_percent(password))) {
    return Err{text_of("proxy.badPassword")};
  }
  return u;
}

std::string proxy_text(const url::Url& proxy) {
  std::string out(proxy.scheme());
  out += "://";
  if (proxy.has_credentials()) {
    out += proxy.username();
    if (!proxy.password().empty()) {
      out += ':';
      out += proxy.password();
    }
    out += '@';
  }
  out += proxy.hostname();
  // The port is written even when it is the scheme's default, so the text leaves nothing for its
  // reader to assume.
  if (auto port = proxy.port_or_default()) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

// --- Resolvers and the HTTP client ------------------------------------------------------

ytdlp::ProxyResolver resolve_direct() {
  return [](std::string_view) { return std::string(); };
}

ytdlp::ProxyResolver resolve_system() {
  return [](std::string_view target) { return system_proxy_for(target).value_or(std::string()); };
}

ytdlp::ProxyLookup system_lookup() {
  // The target is taken by value because the coroutine may be suspended after the caller's text is
  // gone. An empty string stands for a direct connection, as in the resolvers.
  return [](std::string target) -> asio::awaitable<std::string> {
    auto answer = co_await system_proxy_lookup(std::move(target));
    co_return answer.value_or(std::string());
  };
}

ytdlp::ProxyResolver resolve_manual(std::string bypass, std::string proxy) {
  return [bypass = std::move(bypass), proxy = std::move(proxy)](std::string_view target) {
    return bypassed(bypass, target) ? std::string() : proxy;
  };
}

Result<BuiltClient, std::string> make_client(asio::any_io_executor ex,
                                             const settings::ProxySettings& p,
                                             httpclient::Options base) {
  httpclient::Options o = std::move(base);
  // Our client never reads the environment; bypass rules are applied by proxy_for.
  o.no_proxy.clear();
  ytdlp::ProxyResolver resolver;
  if (p.mode == "manual") {
    auto proxy = manual_url(p);
    if (!proxy) return Err{std::move(proxy).error()};
    const std::string text = proxy_text(*proxy);
    if (auto checked = httpclient::check_proxy_url(text); !checked) {
      return Err{i18n::translate_args("proxy.error", {{"e", checked.error().message}})};
    }
    resolver = resolve_manual(p.bypass, text);
  } else if (p.mode == "none") {
    // Direct mode still needs a real resolver: put_in_force skips a null one, which would leave
    // the previous proxy in force for the extractor.
    resolver = resolve_direct();
  } else {
    resolver = resolve_system();
  }
  // Downloads and the extractor decide by the same rules.
  o.proxy_lookup = nullptr;
  if (p.mode == "none") {
    o.proxy_for = nullptr;
  } else {
    // This copies the resolver, because the original is moved into the result further down.
    o.proxy_for = resolver;
  }
  if (p.mode != "manual" && p.mode != "none") {
    // The system answer may wait for automatic detection: the request's coroutine is
    // suspended meanwhile instead of holding its thread.
    o.proxy_lookup = system_lookup();
  }

  BuiltClient built;
  try {
    built.client = std::make_shared<httpclient::Client>(std::move(ex), std::move(o));
  } catch (const std::exception& e) {
    return Err{i18n::translate_args("proxy.client", {{"e", e.what()}})};
  }
  built.resolver = std::make_shared<const ytdlp::ProxyResolver>(std::move(resolver));
  if (p.mode != "manual" && p.mode != "none") built.lookup = std::make_shared<const ytdlp::ProxyLookup>(system_lookup());
  return built;
}

void put_in_force(const BuiltClient& built) {
  if (built.resolver) ytdlp::set_proxy_resolver(built.resolver, built.lookup);
}

Result<std::shared_ptr<httpclient::Client>, std::string> build_client(
    asio::any_io_executor ex, const settings::ProxySettings& p, httpclient::Options base) {
  auto built = make_client(std::move(ex), p, std::move(base));
  if (!built) return Err{std::move(built).error()};
  // Reached only when the client was built, so a failed attempt leaves the extractor's current
  // resolver untouched.
  put_in_force(*built);
  return std::move(built->client);
}

}  // namespace ondrix::proxy
