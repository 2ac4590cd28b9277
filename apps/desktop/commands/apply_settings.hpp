// settings::apply: puts new settings from the page into force.
//
// Order, so that a refusal changes nothing and a save is never followed by a half-done
// application: the typed password is protected; the record is cleaned; a changed proxy
// gets its client built (and so checked); the autostart entry is written or removed;
// settings.json is saved (a failed save puts the autostart entry back); then the store,
// the interface language and the tray menu, the Manager (client and extractor resolver,
// speed limit, parallel limit, settings copy, queue) and finally the `settings` event.
// Past the save nothing can fail.
//
// Threading: blocking (file writes, building a client); call it from the blocking pool.
// Calls run one at a time from start to end, so two overlapping calls cannot lose each
// other's changes; each lock of the store and the Manager is still held only for its
// own short step.
#pragma once

#include <memory>
#include <string>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/result.hpp"
#include "httpclient/client.hpp"
#include "runtime/asio.hpp"

namespace ondrix::settings {

// The tray icon's menu; the desktop shell rebuilds it in the current language.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // Failures are the shell's own; they change nothing here.
  virtual void rebuild() = 0;
};

// Where "start with the session" lives; the default is the XDG autostart entry.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // The error is the text shown to the user.
  virtual Result<void, std::string> set(bool enabled) = 0;
};

// The XDG autostart entry for the running program. An unknown program path gives the
// system's text; a failed write or removal gives the text of `app.autostartFailed`.
class XdgAutostart : public Autostart {
 public:
  Result<void, std::string> set(bool enabled) override;
};

struct ApplyContext {
  SettingsStore& store;
  manager::Manager& manager;
  asio::any_io_executor executor;  // where new HTTP clients run
  manager::EventSink* events = nullptr;  // the `settings` event; none: not sent
  TrayMenu* tray = nullptr;              // none: nothing to rebuild
  Autostart* autostart = nullptr;        // none: XdgAutostart
  httpclient::Options client_base{};     // options every new client starts from
};

// The settings as saved (cleaned, `passwordEnc` set, no plain `password`), or the error
// text for the user in the current language.
Result<Settings, std::string> apply(ApplyContext& ctx, Settings next);

}  // namespace ondrix::settings
