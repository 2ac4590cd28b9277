// set_settings and test_proxy.
//
// test_proxy puts nothing in force: its client is built with proxy::make_client and the
// extractor's resolver is never touched, so an extractor run during a test, a stored proxy
// that would fail to rebuild, or a set_settings landing mid-test cannot leave the
// extractor on an unsaved proxy and password.
#include "apps/desktop/commands/apply_settings.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/proxy/proxy.hpp"
#include "engine/download.hpp"
#include "engine/i18n.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::commands {

using shell::CommandCall;
using shell::CommandResult;
using namespace runtime;  // its awaitable operators

namespace {

// Owning copies of what set_settings uses; they live in the coroutine frame, so the references
// handed to the blocking work stay valid.
struct SetSettings {
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<events::Emitter> events;
  asio::any_io_executor executor;
  settings::Settings record;
};

// Reads the services and the new record up front; if this fails, set_settings returns with nothing
// applied.
Result<SetSettings, std::string> read_set_settings(const CommandCall& c) {
  ONDRIX_NEED(store, settings::SettingsStore, c);
  ONDRIX_NEED(manager, manager::Manager, c);
  ONDRIX_NEED(emitter, events::Emitter, c);
  ONDRIX_NEED(runtime, shell::CommandRuntime, c);
  Args a(c);
  ONDRIX_ARG(record, a.record("settings", settings::Settings::from_value));
  return SetSettings{std::move(store), std::move(manager), std::move(emitter), runtime->executor,
                     std::move(record)};
}

asio::awaitable<CommandResult> set_settings(CommandCall c) {
  auto read = read_set_settings(c);
  if (!read) co_return Err{std::move(read).error()};
  SetSettings s = std::move(read).value();
  // The tray and autostart are optional, so they are looked up directly instead of through
  // ONDRIX_NEED. These two pointers must outlive the blocking call, which gets only raw pointers
  // from them.
  std::shared_ptr<settings::TrayMenu> tray = c.state->state<settings::TrayMenu>();
  std::shared_ptr<settings::Autostart> autostart = c.state->state<settings::Autostart>();
  const httpclient::Options base = options_of(c).client_base;
  // settings::apply writes files and builds clients: the blocking pool, never a runtime thread.
  auto applied = co_await runtime::run_blocking(s.manager->blocking_pool(), [&] {
    // Everything is captured by reference: the frame stays suspended until the blocking work has
    // finished, and only then are these locals released.
    settings::ApplyContext ctx{*s.store, *s.manager, s.executor, s.events.get(), tray.get(), autostart.get(), base};
    return settings::apply(ctx, std::move(s.record));
  });
  if (!applied) co_return Err{std::move(applied).error()};
  // The page receives the settings that apply returned, not an echo of the record it sent.
  co_return applied->to_value();
}

// The proxy is the page's unsaved record; the store is only read, for the saved password.
struct ProxyTest {
  std::shared_ptr<settings::SettingsStore> store;
  asio::any_io_executor executor;
  settings::ProxySettings proxy;
};

Result<ProxyTest, std::string> read_test_proxy(const CommandCall& c) {
  ONDRIX_NEED(store, settings::SettingsStore, c);
  ONDRIX_NEED(runtime, shell::CommandRuntime, c);
  Args a(c);
  ONDRIX_ARG(proxy, a.record("proxy", settings::ProxySettings::from_value));
  return ProxyTest{std::move(store), runtime->executor, std::move(proxy)};
}

// Takes the client and the request by value, so both live in this coroutine's frame while the
// request is under way. test_proxy dereferences the optional unchecked, so no path here may return
// an empty one.
asio::awaitable<std::optional<Result<httpclient::Response, httpclient::Error>>> send(
    std::shared_ptr<httpclient::Client> client, httpclient::Request request) {
  co_return co_await client->send(std::move(request));
}

std::string without_http_prefixes(std::string address) {
  while (address.rfind("http://", 0) == 0) address.erase(0, 7);
  return address;
}

asio::awaitable<CommandResult> test_proxy(CommandCall c) {
  auto read = read_test_proxy(c);
  if (!read) co_return Err{std::move(read).error()};
  ProxyTest t = std::move(read).value();
  const CommandOptions options = options_of(c);

  // The password: the stored one unless the user typed one (empty = none).
  std::optional<std::string> typed = std::exchange(t.proxy.password, std::nullopt);
  // The exchange above emptied proxy.password, so from here on the password travels only in
  // password_enc. An absent password means the page did not change it, and the stored encrypted
  // form is copied without being decrypted here.
  if (!typed) {
    t.proxy.password_enc = t.store->get().proxy.password_enc;
  } else if (typed->empty()) {
    t.proxy.password_enc.clear();
  } else {
    // Encrypted so that a typed password reaches make_client in the same field as a stored one; an
    // encryption failure ends the test.
    auto enc = proxy::encrypt_password(*typed);
    if (!enc) co_return Err{std::move(enc).error()};
    t.proxy.password_enc = std::move(enc).value();
  }
  // normalize takes a whole Settings record, so the proxy rides in a default one and is taken out
  // again; the other fields are discarded.
  settings::Settings holder;
  holder.proxy = std::move(t.proxy);
  const settings::ProxySettings tested = settings::Settings::normalize(std::move(holder)).proxy;

  // The route only words the messages. The client is built from the tested record, so changing
  // this text does not change the connection.
  std::string route;
  if (tested.mode == "manual") {
    route = i18n::translate_args("proxy.manual", {{"proxy", tested.host + ":" + std::to_string(tested.port)}});
  } else if (tested.mode == "none") {
    route = text_of("proxy.direct");
  } else {
    // Any mode other than manual and none lands here. The lookup is made for the test address
    // itself; when it finds no proxy, the text says the route is direct.
    auto system = co_await proxy::system_proxy_lookup(options.proxy_test_url);
    route = system ? i18n::translate_args("proxy.windows", {{"proxy", without_http_prefixes(*system)}})
                   : text_of("proxy.directNoWindows");
  }

  auto built = proxy::make_client(t.executor, tested, options.client_base);
  if (!built) co_return Err{std::move(built).error()};
  std::shared_ptr<httpclient::Client> client = built->client;

  httpclient::Request request;
  request.url = options.proxy_test_url;
  // The limit starts counting here, so time spent on the system proxy lookup above is not charged
  // to the request.
  asio::steady_timer limit(co_await asio::this_coro::executor, options.proxy_test_limit);
  // Whichever side ends first decides: index 0 means the request finished, with an answer or an
  // error, and otherwise the limit ran out.
  auto first = co_await (send(client, std::move(request)) || limit.async_wait(asio::use_awaitable));
  std::string failure;
  if (first.index() == 0) {
    auto& answer = *std::get<0>(first);
    if (answer) {
      const int status = answer->head().status;
      // Only 407 fails the test. Another status, even 404 or 500, shows that the route carries a
      // request, and is reported as success with its code.
      if (status == 407) co_return Err{i18n::translate_args("proxy.authNeeded", {{"route", route}})};
      co_return json::Value(i18n::translate_args("proxy.ok", {{"route", route}, {"code", std::to_string(status)}}));
    }
    // This refusal arrives as a client error, not as a response, and is recognised by its wording;
    // if the client's message changes, this check must follow.
    if (answer.error().message.find("proxy authorization required") != std::string::npos)
      co_return Err{i18n::translate_args("proxy.authRefused", {{"route", route}})};
    // The cause in the user's language, never the library's English alone.
    failure = engine::to_text(download::network_error(answer.error()));
  } else {
    // Whole seconds by integer division: a count of 15000 gives 15, and 1500 gives 1.
    failure = i18n::translate_args(
        "proxy.noResponse", {{"s", std::to_string(options.proxy_test_limit.count() / 1000)}});
  }
  co_return Err{i18n::translate_args("proxy.failedVia", {{"route", route}, {"e", failure}})};
}

}  // namespace

void add_settings_commands(shell::CommandTable& table) {
  table.add_task("set_settings", set_settings);
  table.add_task("test_proxy", test_proxy);
}

}  // namespace ondrix::commands
