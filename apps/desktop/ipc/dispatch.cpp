// The socket's request dispatcher (ipc::handle_request): reads the request, stamps the
// extension's last contact, acts on it and builds its reply.
#include <chrono>
#include <type_traits>
#include <variant>

#include "apps/desktop/basket/apply.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "apps/desktop/requests/headers.hpp"
#include "apps/desktop/settings/categories.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::ipc {

namespace {

// The URL test of captured addresses: the exact lower-case schemes, no trimming.
bool is_web_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

json::Value text_or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value ok_reply() {
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  return reply;
}

json::Value error_reply(std::string text) {
  json::Value reply = json::Value::object();
  reply["error"] = std::move(text);
  reply["ok"] = false;
  return reply;
}

json::Value bad_request(Delegate& delegate, const std::string& fault) {
  return with_config(error_reply(delegate.translate("ipc.badRequest", {{"e", fault}})), delegate);
}

// The names of a basket operation that become paths: an item's name (its file name at the
// send, numbered or not) and the send's folder.
bool basket_has_control_character(const basket::BasketOp& op) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, basket::Add> || std::is_same_v<T, basket::Rename>)
          return has_control_character(o.name);
        else if constexpr (std::is_same_v<T, basket::Number>)
          return has_control_character(o.pattern);
        else if constexpr (std::is_same_v<T, basket::Send>)
          return o.dir.has_value() && has_control_character(*o.dir);
        else
          return false;
      },
      op);
}

// All ten keys of the record, null for each absent value.
json::Value capture_json(const Capture& c) {
  json::Value out = json::Value::object();
  out["cookies"] = text_or_null(c.cookies);
  out["filename"] = text_or_null(c.filename);
  out["forced"] = c.forced;
  out["kind"] = text_or_null(c.kind);
  out["mime"] = text_or_null(c.mime);
  out["referrer"] = text_or_null(c.referrer);
  out["size"] = c.size ? json::Value(*c.size) : json::Value(nullptr);
  out["title"] = text_or_null(c.title);
  out["url"] = c.url;
  out["userAgent"] = text_or_null(c.user_agent);
  return out;
}

// `work` on the delegate's blocking pool when it has one: folders are resolved and made
// there, not on a thread that serves connections.
template <class F>
asio::awaitable<json::Value> off_the_event_thread(Delegate& delegate, F work) {
  if (asio::thread_pool* pool = delegate.blocking_pool())
    co_return co_await runtime::run_blocking(*pool, std::move(work));
  co_return work();
}

void emit(Delegate& delegate, std::string_view event, const json::Value& payload) {
  delegate.emit_to_main(event, json::dump_sorted(payload, false));
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

json::Value capture(Delegate& delegate, const Capture& c) {
  if (!is_web_address(c.url))
    return with_config(error_reply(delegate.translate("ipc.unsupportedUrl", {})), delegate);
  const settings::Settings s = delegate.settings();
  const std::string_view name =
      c.filename ? std::string_view(*c.filename) : std::string_view(c.url);
  const bool captured =
      c.forced || (s.capture_enabled && settings::extension_listed(s.capture_extensions, name));
  if (!captured) {
    json::Value reply = json::Value::object();
    reply["ok"] = false;
    reply["passthrough"] = true;
    return with_config(std::move(reply), delegate);
  }
  delegate.show_main_window();
  json::Value payload = json::Value::object();
  payload["capture"] = capture_json(c);
  payload["headers"] = headers_json(capture_headers(c));
  emit(delegate, "capture", payload);
  return with_config(ok_reply(), delegate);
}

json::Value links(Delegate& delegate, const LinkBatch& batch) {
  std::vector<Link> kept;
  for (const Link& l : batch.links) {
    if (is_web_address(l.url)) kept.push_back(l);
  }
  if (kept.empty()) return error_reply(delegate.translate("ipc.noLink", {}));
  delegate.show_main_window();
  json::Value payload = json::Value::object();
  payload["links"] = link_items(kept, batch.page_url, batch.user_agent, batch.cookies);
  payload["pageUrl"] = text_or_null(batch.page_url);
  emit(delegate, "capture-links", payload);
  return with_config(ok_reply(), delegate);
}

json::Value page(Delegate& delegate, const PageRequest& p) {
  if (!is_web_address(p.url))
    return with_config(error_reply(delegate.translate("ipc.unsupportedUrl", {})), delegate);
  delegate.show_main_window();
  Capture c;
  c.url = p.url;
  c.referrer = p.url;
  c.cookies = p.cookies;
  c.user_agent = p.user_agent;
  json::Value payload = json::Value::object();
  payload["headers"] = headers_json(capture_headers(c));
  payload["playlist"] = p.playlist;
  payload["title"] = text_or_null(p.title);
  payload["url"] = p.url;
  emit(delegate, "capture-page", payload);
  return with_config(ok_reply(), delegate);
}

}  // namespace

json::Value config_object(const settings::Settings& s, const std::string& language) {
  json::Value extensions = json::Value::array();
  std::string_view rest = s.capture_extensions;
  for (;;) {
    const auto space = rest.find(' ');
    extensions.push_back(std::string(rest.substr(0, space)));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  json::Value out = json::Value::object();
  out["capture"] = s.capture_enabled;
  out["extensions"] = std::move(extensions);
  out["language"] = language;
  return out;
}

json::Value with_config(json::Value reply, Delegate& delegate) {
  reply["config"] = config_object(delegate.settings(), i18n::current_language());
  return reply;
}

asio::awaitable<json::Value> Delegate::media_options(OptionsRequest request) {
  co_return co_await handle_other(Request{std::move(request)});
}

json::Value Delegate::basket(basket::BasketOp) {
  return error_reply(translate("ipc.badRequest", {{"e", "unsupported request `basket`"}}));
}

asio::awaitable<json::Value> Delegate::handle_other(const Request& request) {
  co_return bad_request(*this, "unsupported request `" + std::string(request_type(request)) + "`");
}

json::Value link_items(const std::vector<Link>& kept, const std::optional<std::string>& page_url,
                       const std::optional<std::string>& user_agent, const CookieMap& cookies) {
  json::Value items = json::Value::array();
  for (const Link& l : kept) {
    Capture c;
    c.url = l.url;
    c.referrer = page_url;
    c.user_agent = user_agent;
    if (auto o = origin(l.url)) {
      if (auto it = cookies.find(*o); it != cookies.end()) c.cookies = it->second;
    }
    json::Value item = json::Value::object();
    item["headers"] = headers_json(capture_headers(c));
    item["text"] = l.text;
    item["url"] = l.url;
    items.push_back(std::move(item));
  }
  return items;
}

asio::awaitable<json::Value> handle_request(std::string text, Delegate& delegate) {
  auto read = read_request(text);
  if (!read) co_return bad_request(delegate, read.error());
  Request request = std::move(read).value();
  // A basket operation is part of reading the request: one that cannot be read is a bad
  // request, and a bad request is no contact.
  std::optional<basket::BasketOp> basket_op;
  if (auto* b = std::get_if<BasketRequest>(&request)) {
    basket::Members members;
    members.reserve(b->members.size());
    for (const auto& m : b->members) members.emplace_back(m.first, wire::to_value(m.second));
    auto op = basket::read_op(members);
    if (!op) co_return bad_request(delegate, op.error());
    basket_op = std::move(op).value();
  }
  // A control character in a text that becomes a path is refused before anything is
  // done: a NUL would cut the folder short for the system after it was judged whole.
  if (path_has_control_character(request) ||
      (basket_op && basket_has_control_character(*basket_op)))
    co_return with_config(error_reply(delegate.translate("ipc.controlCharacter", {})), delegate);
  if (!std::holds_alternative<Show>(request) && !std::holds_alternative<main::CliArgs>(request))
    LAST_SEEN.store(now_seconds());

  if (std::holds_alternative<Hello>(request)) {
    json::Value reply = ok_reply();
    reply["version"] = "0.1.0";  // the extension's protocol version, not the program's
    co_return with_config(std::move(reply), delegate);
  }
  if (std::holds_alternative<Show>(request)) {
    delegate.show_main_window();
    co_return with_config(ok_reply(), delegate);
  }
  if (auto* c = std::get_if<Capture>(&request)) co_return capture(delegate, *c);
  if (auto* l = std::get_if<LinkBatch>(&request)) co_return links(delegate, *l);
  if (auto* cli = std::get_if<main::CliArgs>(&request)) {
    delegate.handle_cli(std::move(*cli));
    co_return ok_reply();
  }
  if (auto* p = std::get_if<PageRequest>(&request)) co_return page(delegate, *p);
  if (auto* add = std::get_if<AddRequest>(&request)) {
    json::Value reply =
        co_await off_the_event_thread(delegate, [&] { return delegate.add_items(*add); });
    co_return with_config(std::move(reply), delegate);
  }
  if (std::holds_alternative<PickFolder>(request)) {
    delegate.show_main_window();
    const std::optional<std::string> path =
        co_await delegate.pick_folder(delegate.translate("ipc.basketFolder", {}));
    json::Value reply = ok_reply();
    reply["path"] = text_or_null(path);
    co_return reply;
  }
  if (auto* o = std::get_if<OptionsRequest>(&request))
    co_return with_config(co_await delegate.media_options(std::move(*o)), delegate);
  if (basket_op) {
    // The whole list with its headers may outgrow what the host reads: the reply is cut
    // down, the operation stands.
    json::Value reply = co_await off_the_event_thread(
        delegate, [&] { return delegate.basket(std::move(*basket_op)); });
    co_return basket::fit_reply(with_config(std::move(reply), delegate), kMaxReplyLineBytes);
  }
  co_return co_await delegate.handle_other(request);
}

}  // namespace ondrix::ipc
