#include "apps/desktop/commands/apply_settings.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "apps/desktop/settings/autostart.hpp"
#include "apps/desktop/proxy/proxy.hpp"
#include "engine/i18n.hpp"

namespace ondrix::settings {
namespace {

std::string text_of(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

std::mutex& apply_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<void, std::string> XdgAutostart::set(bool enabled) {
  if (!enabled) {
    if (!autostart::disable()) return Err{text_of("app.autostartFailed")};
    return {};
  }
  auto program = autostart::program_path();
  if (!program) return Err{std::move(program).error()};
  if (!autostart::enable(*program)) return Err{text_of("app.autostartFailed")};
  return {};
}

Result<Settings, std::string> apply(ApplyContext& ctx, Settings next) {
  std::lock_guard one_at_a_time(apply_mutex());
  const Settings current = ctx.store.get();

  // The typed password; a passwordEnc sent by the page is never taken as it is.
  std::optional<std::string> typed = std::exchange(next.proxy.password, std::nullopt);
  if (!typed) {
    next.proxy.password_enc = current.proxy.password_enc;
  } else if (typed->empty()) {
    next.proxy.password_enc.clear();
  } else {
    auto enc = proxy::encrypt_password(*typed);
    if (!enc) return Err{i18n::translate_args("app.proxyError", {{"e", enc.error()}})};
    next.proxy.password_enc = std::move(enc).value();
  }

  next = Settings::normalize(std::move(next));

  // A changed proxy is checked by building its client now; when the Manager needs a
  // new client, this is the one it gets after the save.
  std::optional<proxy::BuiltClient> fresh_client;
  const bool manager_needs_client = next.proxy != ctx.manager.settings().proxy;
  if (next.proxy != current.proxy || manager_needs_client) {
    auto built = proxy::make_client(ctx.executor, next.proxy, ctx.client_base);
    if (!built) return Err{i18n::translate_args("app.proxyError", {{"e", built.error()}})};
    if (manager_needs_client) fresh_client = std::move(built).value();
  }

  XdgAutostart xdg;
  Autostart& autostart = ctx.autostart ? *ctx.autostart : xdg;
  const bool autostart_changes = next.start_with_windows != current.start_with_windows;
  if (autostart_changes) {
    if (auto done = autostart.set(next.start_with_windows); !done) return Err{std::move(done).error()};
  }

  if (auto saved = settings::save(ctx.store.path(), next); !saved) {
    if (autostart_changes) (void)autostart.set(current.start_with_windows);
    return Err{i18n::translate_args("app.saveFailed", {{"e", saved.error()}})};
  }
  ctx.store.replace(next);

  if (next.language != current.language) {
    settings::apply_language(next.language);
    if (ctx.tray) {
      try {
        ctx.tray->rebuild();
      } catch (...) {
        // The menu keeps its old labels; the settings are in force all the same.
      }
    }
  }

  if (fresh_client) {
    proxy::put_in_force(*fresh_client);
    ctx.manager.set_client(std::move(fresh_client->client));
  }
  if (auto limiter = ctx.manager.limiter()) {
    limiter->set_rate(std::uint64_t{next.speed_limit_kbps} * 1024);
  }
  ctx.manager.set_max_parallel(next.max_parallel);
  ctx.manager.set_settings(next);
  if (next.language != current.language) ctx.manager.relabel();
  ctx.manager.advance_queue();

  if (ctx.events) {
    try {
      ctx.events->emit("settings", events::settings(next));
    } catch (...) {
      // A window that cannot be told now gets the settings with its next get_settings.
    }
  }
  return next;
}

}  // namespace ondrix::settings
