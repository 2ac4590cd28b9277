/*
 * Turns a download event's JSON text into a title and a body and passes them to a Notifier. Each
 * listener calls its builder, which parses the payload, reads single fields through text_field and
 * falls back to fixed or translated texts. Text that doesn't parse gives no notification, while
 * valid JSON that lacks fields, or isn't an object, still gives one.
 */
#include "apps/desktop/main/notify.hpp"

#include "base/json.hpp"
#include "engine/i18n.hpp"

namespace ondrix::main {

namespace {

std::string text(std::string_view key) { return i18n::translate(i18n::current_language(), key); }

// The payload's text under `key`, when it is an object holding a text there.
std::optional<std::string> text_field(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<json::Value> parse(std::string_view payload) {
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, so
  // nothing is thrown into the code that emitted the event.
  auto value = json::Value::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Notification> finished_notification(std::string_view payload, bool notify_on_complete) {
  if (!notify_on_complete) return std::nullopt;
  auto value = parse(payload);
  if (!value) return std::nullopt;
  Notification n;
  n.body = text_field(*value, "filename").value_or(text("app.file"));
  // An absent or non-text status is nullopt and compares unequal, so the payload {} gets the
  // failure title and the generic file text as its body.
  const bool completed = text_field(*value, "status") == "completed";
  n.title = completed ? text("notify.completed") : text("notify.failed");
  // A failure names its reason on a line of its own.
  if (auto reason = text_field(*value, "error"); !completed && reason && !reason->empty()) n.body += "\n" + *reason;
  return n;
}

std::optional<Notification> threat_notification(std::string_view payload) {
  auto value = parse(payload);
  if (!value) return std::nullopt;
  Notification n;
  n.title = text("notify.threat");
  n.body = text_field(*value, "filename").value_or(text("app.file")) + "\n" +
           text_field(*value, "message").value_or("");
  return n;
}

void notify_download_finished(const settings::SettingsStore& store, Notifier& notifier, std::string_view payload) {
  if (auto n = finished_notification(payload, store.get().notify_on_complete)) notifier.show(std::move(*n));
}

void notify_download_threat(Notifier& notifier, std::string_view payload) {
  if (auto n = threat_notification(payload)) notifier.show(std::move(*n));
}

}  // namespace ondrix::main
