// Desktop notifications of finished and threatened downloads, made from the payloads of
// the events the manager sends to the pages, so that the page and the notification
// come from the same event.
//
// Texts are resolved in the interface language current at the event. Title and body
// are plain text; whoever shows them escapes them for a server that reads markup.
//
// Threads: the builders are pure; the listeners run wherever the event is emitted
// (any runtime thread) and hand the notification to a Notifier, which never blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/settings/settings.hpp"

namespace ondrix::main {

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// Where notifications go; show() returns at once, and its failures are its own.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(Notification notification) = 0;
};

// The notification of a `download-finished` payload: none when `notify_on_complete` is
// off or the payload is no JSON text.
std::optional<Notification> finished_notification(std::string_view payload, bool notify_on_complete);
// The notification of a `download-threat` payload (always shown); none for a payload
// that is no JSON text.
std::optional<Notification> threat_notification(std::string_view payload);

// The two listeners: read the settings at each event, build, show.
void notify_download_finished(const settings::SettingsStore& store, Notifier& notifier, std::string_view payload);
void notify_download_threat(Notifier& notifier, std::string_view payload);

}  // namespace ondrix::main
