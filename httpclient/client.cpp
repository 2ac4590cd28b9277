#include "httpclient/client.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "httpclient/detail/engine.hpp"
#include "httpclient/detail/shard.hpp"
#include "httpclient/detail/transfer.hpp"
#include "url/url.hpp"

namespace ondrix::httpclient {

namespace {

using detail::BodyResult;
using detail::DrainResult;
using detail::Engine;
using detail::HeadResult;
using detail::Transfer;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Error error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

// A proxy setting (or its automatic choice) that cannot be used.
Error setting_error(std::string message) {
  Error e{Error::Kind::Proxy, std::move(message)};
  e.proxy_fault = Error::ProxyFault::Setting;
  return e;
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value may not carry line breaks or NUL: they would start a new header.
bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A target address: absolute, http or https, with a host. Returns the parsed form.
Result<url::Url, Error> parse_target(std::string_view text, const url::Url* base, bool https_only) {
  auto parsed = url::parse(text, base);
  if (!parsed) {
    return Err{error(Error::Kind::InvalidUrl,
                     "Invalid address \"" + std::string(text) + "\": " + parsed.error().reason)};
  }
  url::Url u = std::move(parsed).value();
  if (u.scheme() != "http" && u.scheme() != "https") {
    return Err{error(Error::Kind::UnsupportedScheme,
                     "Unsupported protocol: " + std::string(u.scheme()) +
                         " (only http and https are allowed)")};
  }
  if (https_only && u.scheme() != "https") {
    return Err{error(Error::Kind::UnsupportedScheme,
                     "Unsupported protocol: " + std::string(u.scheme()) + " (only https is allowed)")};
  }
  if (u.hostname().empty()) {
    return Err{error(Error::Kind::InvalidUrl, "Address without a host: " + std::string(text))};
  }
  return u;
}

struct ProxySpec {
  std::string url;  // without credentials; "" = direct
  std::optional<std::string> user;
  std::optional<std::string> password;
};

Result<ProxySpec, Error> parse_proxy(std::string_view text) {
  ProxySpec spec;
  if (text.empty()) return spec;
  // A bare "host:port" means an HTTP proxy, as everywhere else.
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = url::parse(full);
  if (!parsed) {
    return Err{setting_error("Invalid proxy address: " + parsed.error().reason)};
  }
  const url::Url& u = parsed.value();
  std::string_view scheme = u.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5h" && scheme != "socks4a") {
    return Err{setting_error("Unsupported proxy scheme: " + std::string(scheme) +
                             " (http, https, socks5h and socks4a are allowed)")};
  }
  if (u.hostname().empty()) return Err{setting_error("Proxy address without a host")};
  auto port = u.port_or_default();
  if (!port) {
    port = scheme.rfind("socks", 0) == 0 ? std::uint16_t{1080} : std::uint16_t{80};
  }
  spec.url = std::string(scheme) + "://" + std::string(u.hostname()) + ":" + std::to_string(*port);
  if (u.has_credentials()) {
    spec.user = text::percent_decode_bytes(u.username());
    spec.password = text::percent_decode_bytes(u.password());
  }
  return spec;
}

std::string escape_percent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials for one origin only.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Cookie") || iequals(name, "Authorization") ||
         iequals(name, "Proxy-Authorization");
}

bool is_body_header(std::string_view name) {
  return iequals(name, "Content-Type") || iequals(name, "Content-Length") ||
         iequals(name, "Content-Encoding") || iequals(name, "Content-Language") ||
         iequals(name, "Content-Location");
}

// CURLOPT_SSL_CTX_FUNCTION: adds the PEM certificates of `pem` (a std::string) to the
// context's trust store. A PEM without a single certificate fails the connection.
CURLcode add_extra_anchors(CURL*, void* ssl_ctx, void* pem) {
  const auto* text = static_cast<const std::string*>(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                &BIO_free);
  if (!bio || !store) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // An anchor already in the store is no failure.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    else if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Hop {
  std::string method;
  std::string url;
  std::string body;
  bool send_body = false;
  std::vector<std::pair<std::string, std::string>> headers;
  ProxySpec proxy;
  bool decode = false;
  std::function<bool(const ConnectAttempt&)> allow_connect;
  std::size_t receive_buffer = 0;
};

Result<std::shared_ptr<Transfer>, Error> make_transfer(const std::shared_ptr<Engine>& engine,
                                                       const Hop& hop) {
  const Options& o = engine->options();
  auto t =
      std::make_shared<Transfer>(engine, o.max_buffered, o.idle_read_timeout, o.first_byte_timeout);
  engine->prepare(*t);
  CURL* e = t->easy();
  auto set = [&](CURLcode rc) { return rc == CURLE_OK; };
  bool ok = true;
  ok &= set(curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str()));
  const char* protocols = o.https_only ? "https" : "http,https";
  ok &= set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols));
  ok &= set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  ok &= set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));  // redirects are ours
  ok &= set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)));
  ok &= set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  ok &= set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  ok &= set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  ok &= set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  if (o.ca_file) {
    ok &= set(curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str()));
    ok &= set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.ca_file->c_str()));
  }
  if (!o.extra_ca_pem.empty()) {
    // Called after curl loaded its store, so these anchors add to it.
    ok &= set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_anchors));
    ok &= set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&o.extra_ca_pem)));
  }
  ok &= set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect_timeout.count())));
  if (hop.receive_buffer > 0) {
    ok &= set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(std::min<std::size_t>(hop.receive_buffer, 512u << 10))));
  }
  // No total time limit (CURLOPT_TIMEOUT stays 0); idleness is our own timer.

  // Always set both, so curl never reads http_proxy/https_proxy/all_proxy/no_proxy.
  ok &= set(curl_easy_setopt(e, CURLOPT_PROXY, hop.proxy.url.c_str()));
  ok &= set(curl_easy_setopt(e, CURLOPT_NOPROXY, o.no_proxy.c_str()));
  if (hop.proxy.user) {
    // curl percent-decodes these two options once more, so a literal '%' goes as "%25".
    const std::string user = escape_percent(*hop.proxy.user);
    const std::string password = escape_percent(*hop.proxy.password);
    ok &= set(curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, user.c_str()));
    ok &= set(curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str()));
  }
  ok &= set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  t->set_uses_proxy(!hop.proxy.url.empty());
  // "scheme://host:port": the proxy's own part names it in an error.
  if (const auto at = hop.proxy.url.find("://"); at != std::string::npos) t->set_proxy(hop.proxy.url.substr(at + 3));
  if (hop.allow_connect) {
    t->set_connect_check(hop.allow_connect);
    ok &= set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket));
    ok &= set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get()));
  }

  if (!o.user_agent.empty()) {
    ok &= set(curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str()));
  }
  if (hop.decode) {
    ok &= set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));  // all that curl decodes
  } else {
    // curl decodes HTTP/2 bodies even without Accept-Encoding; we want the bytes as sent.
    ok &= set(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return Err{error(Error::Kind::Other, "Out of memory")};
    }
    list = next;
  }
  t->set_header_list(list);
  ok &= set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list));

  if (hop.method == "HEAD") {
    ok &= set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (hop.method == "GET" && !hop.send_body) {
    ok &= set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    if (hop.send_body || hop.method == "POST") {
      ok &= set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size())));
      ok &= set(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, hop.body.c_str()));
    }
    if (hop.method != "POST") {
      ok &= set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str()));
    }
  }
  if (!ok) return Err{error(Error::Kind::Other, "The HTTP library refused a request option")};
  t->set_request(hop.method, hop.url, hop.decode);
  return t;
}

// Starts one engine operation on `t` and waits for its result. A cancelled slot aborts
// the operation only while it is still the pending one.
template <class R, class Begin>
asio::awaitable<R> await_op(std::shared_ptr<Transfer> t,
                            void (Engine::*cancel)(std::shared_ptr<Transfer>, std::uint64_t),
                            Begin begin) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [t, cancel, begin = std::move(begin)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t op = t->engine()->new_op_id();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(t), op, cancel](asio::cancellation_type) {
            if (auto tt = weak.lock()) std::invoke(cancel, *tt->engine(), tt, op);
          });
        }
        auto engine = t->engine();
        begin(*engine, std::move(t), detail::make_waiter<R>(std::move(handler)), op);
      },
      asio::use_awaitable);
}

asio::awaitable<HeadResult> await_head(std::shared_ptr<Transfer> t) {
  return await_op<HeadResult>(std::move(t), &Engine::cancel_head_op,
                              [](Engine& engine, std::shared_ptr<Transfer> tt, auto waiter, std::uint64_t op) {
                                engine.start(std::move(tt), std::move(waiter), op);
                              });
}

asio::awaitable<BodyResult> await_chunk(std::shared_ptr<Transfer> t) {
  return await_op<BodyResult>(std::move(t), &Engine::cancel_chunk_op,
                              [](Engine& engine, std::shared_ptr<Transfer> tt, auto waiter, std::uint64_t op) {
                                engine.next_chunk(std::move(tt), std::move(waiter), op);
                              });
}

asio::awaitable<DrainResult> await_drain(std::shared_ptr<Transfer> t, std::shared_ptr<BodySink> sink) {
  return await_op<DrainResult>(
      std::move(t), &Engine::cancel_drain_op,
      [sink = std::move(sink)](Engine& engine, std::shared_ptr<Transfer> tt, auto waiter, std::uint64_t op) mutable {
        engine.drain(std::move(tt), std::move(sink), std::move(waiter), op);
      });
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> ResponseHead::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

Response::Response(std::shared_ptr<detail::Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Response::~Response() { cancel(); }

const ResponseHead& Response::head() const { return head_; }

void Response::cancel() {
  if (transfer_) {
    transfer_->engine()->abort(transfer_, Error{Error::Kind::Cancelled, "Request cancelled"});
  }
}

void Response::recycle(std::string buffer) {
  if (transfer_) transfer_->recycle(std::move(buffer));
}

std::size_t Response::buffered_bytes() const { return transfer_ ? transfer_->buffered() : 0; }

namespace {

// The body of next_chunk() and drain(): `begin` makes the wait for the engine's operation.
// No transfer, or a coroutine already cancelled, ends the read as Cancelled.
template <class R, class Begin>
asio::awaitable<R> read_body(Response& response, const std::shared_ptr<Transfer>& transfer,
                             Begin begin) {
  if (!transfer) {
    co_return Err{Error{Error::Kind::Cancelled, "Response has no transfer"}};
  }
  // Built outside the co_await: g++ 12 mishandles lambda temporaries with non-trivial
  // captures inside a co_await expression (destroys them twice).
  auto read = begin(transfer);
  std::optional<R> result;
  try {
    result.emplace(co_await std::move(read));
  } catch (const std::system_error& e) {
    // Asio refuses to start an operation in a coroutine already cancelled.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  if (!result) {
    response.cancel();
    co_return Err{Error{Error::Kind::Cancelled, "Request cancelled"}};
  }
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>, Error>> Response::next_chunk() {
  return read_body<BodyResult>(*this, transfer_, [](const std::shared_ptr<Transfer>& t) {
    return await_chunk(t);
  });
}

asio::awaitable<Result<Drained, Error>> Response::drain(std::shared_ptr<BodySink> sink) {
  return read_body<DrainResult>(*this, transfer_,
                                [sink = std::move(sink)](const std::shared_ptr<Transfer>& t) mutable {
                                  return await_drain(t, std::move(sink));
                                });
}

// ---------------------------------------------------------------------------------------

Client::Client(asio::any_io_executor ex, Options opts)
    : pool_(std::make_shared<detail::Pool>(std::move(ex), std::move(opts))) {}

Client::~Client() { pool_->shutdown(); }

const Options& Client::options() const { return pool_->options(); }

asio::awaitable<Result<Response, Error>> Client::send(Request req) {
  return run(pool_, std::move(req));
}

namespace {

// Awaits the asynchronous proxy choice; a cancelled await ends the request as Cancelled,
// a failed one as a proxy error (never a silent direct connection).
asio::awaitable<Result<std::string, Error>> choose_proxy(
    const std::function<asio::awaitable<std::string>(std::string)>& lookup, std::string url) {
  std::optional<std::string> chosen;
  std::string failure;
  bool cancelled = false;
  try {
    auto pending = lookup(std::move(url));
    chosen.emplace(co_await std::move(pending));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      cancelled = true;
    } else {
      failure = e.what();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (cancelled) co_return Err{error(Error::Kind::Cancelled, "Request cancelled")};
  if (!chosen) co_return Err{setting_error("Proxy lookup failed: " + failure)};
  co_return std::move(*chosen);
}

}  // namespace

asio::awaitable<Result<Response, Error>> Client::run(std::shared_ptr<detail::Pool> pool,
                                                     Request req) {
  const Options& o = pool->options();
  if (!is_token(req.method)) {
    co_return Err{error(Error::Kind::Other, "Invalid request method")};
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      co_return Err{error(Error::Kind::Other, "Invalid request header: " + name)};
    }
  }
  auto target = parse_target(req.url, nullptr, o.https_only);
  if (!target) co_return Err{std::move(target).error()};
  url::Url current = target.value().without_fragment();

  Hop hop;
  hop.method = req.method;
  hop.body = std::move(req.body);
  hop.send_body = !hop.body.empty();
  hop.headers = std::move(req.headers);
  hop.decode = req.decode_content.value_or(o.decode_content);
  hop.allow_connect = std::move(req.allow_connect);
  hop.receive_buffer = req.receive_buffer;

  for (int redirects = 0;; ++redirects) {
    hop.url = current.href();
    std::string proxy_text;
    if (req.proxy) {
      proxy_text = *req.proxy;
    } else if (o.proxy_lookup) {
      // Named locals: g++ 12 mishandles temporaries with destructors in a co_await
      // expression inside a loop.
      auto choosing = choose_proxy(o.proxy_lookup, hop.url);
      auto chosen = co_await std::move(choosing);
      if (!chosen) co_return Err{std::move(chosen).error()};
      proxy_text = std::move(chosen).value();
    } else if (o.proxy_for) {
      proxy_text = o.proxy_for(hop.url);
    }
    auto proxy = parse_proxy(proxy_text);
    if (!proxy) co_return Err{std::move(proxy).error()};
    hop.proxy = std::move(proxy).value();

    if (hop.allow_connect && !hop.proxy.url.empty()) {
      // The proxy makes the connection: only the target as written can be judged here.
      std::string host(current.hostname());
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      if (!hop.allow_connect(ConnectAttempt{hop.url, host, current.port_or_default().value_or(0), true})) {
        co_return Err{error(Error::Kind::Connect, "Connection refused by the request's address check")};
      }
    }
    std::shared_ptr<Engine> engine = pool->pick(req.affinity);
    auto made = make_transfer(engine, hop);
    if (!made) co_return Err{std::move(made).error()};
    std::shared_ptr<Transfer> t = std::move(made).value();

    auto wait = await_head(t);
    std::optional<HeadResult> outcome;
    try {
      outcome.emplace(co_await std::move(wait));
    } catch (const std::system_error& e) {
      // Asio refuses to start an operation in a coroutine already cancelled.
      if (e.code() != asio::error::operation_aborted) throw;
    }
    if (!outcome) co_return Err{error(Error::Kind::Cancelled, "Request cancelled")};
    HeadResult& head = *outcome;
    if (!head) co_return Err{std::move(head).error()};

    auto location = head->header("Location");
    if (!is_redirect(head->status) || !location) {
      co_return Response(std::move(t), std::move(head).value());
    }
    // The redirect's own body is of no use.
    engine->abort(t, Error{Error::Kind::Cancelled, "Redirect followed"});
    if (redirects >= o.max_redirects) {
      co_return Err{error(Error::Kind::TooManyRedirects,
                          "Number of redirects hit maximum amount: Maximum (" +
                              std::to_string(o.max_redirects) + ") redirects followed")};
    }
    auto next = parse_target(*location, &current, o.https_only);
    if (!next) co_return Err{std::move(next).error()};
    url::Url next_url = next.value().without_fragment();

    if (!url::same_origin(current, next_url)) {
      std::erase_if(hop.headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    const int status = head->status;
    if ((status == 301 || status == 302 || status == 303) && hop.method == "POST") {
      hop.method = "GET";
      hop.body.clear();
      hop.send_body = false;
      std::erase_if(hop.headers, [](const auto& h) { return is_body_header(h.first); });
    }
    current = std::move(next_url);
  }
}

Result<void, Error> check_proxy_url(std::string_view proxy_url) {
  auto spec = parse_proxy(proxy_url);
  if (!spec) return Err{std::move(spec).error()};
  return {};
}

}  // namespace ondrix::httpclient
