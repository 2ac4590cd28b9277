// The core's one way out to the windows: named events with a JSON payload.
//
// Payloads are built here, one builder per event, as JSON text in the key order the page
// and its tests rely on: a record keeps its field order ("downloads", "settings",
// "basket", "update"); a map built key by key has its keys sorted, nested objects
// included ("download-finished", "capture", ...).
//
// Delivery: EventSink::emit() goes to every window and to the core's own listeners;
// Emitter::emit_to_main() to the window `main` only. A failure to deliver is the
// delivery's own business: senders never learn of it and never retry.
//
// "downloads" carries what changed in the list since the one before, never the whole list:
//   {"changed":[<item record>, ...],"removed":[<id>, ...]}
// `changed` holds each item changed or added (its whole record, as downloads.json stores
// it), in the list's order; an id a window does not know yet is a new item and goes to the
// list's end. `removed` holds the ids taken out. A window reads the whole list once with the
// `list` command and keeps it up to date from these events; with nothing changed, nothing
// is sent. The events leave in the order their changes were taken, and the last one that
// names an item carries its latest record: a window whose `list` reply comes between
// events still ends with the list as it is.
//
// Threads: emit() is called from any runtime thread and from the main thread, possibly
// at the same time; implementations synchronise themselves and must not call back into
// the Manager (they may be called while a Manager operation is under way). Listeners run
// on the emitting thread, outside the emitter's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace ondrix::settings {
struct Settings;
}

namespace ondrix::manager {

struct Item;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON text ("null" for an event without payload).
  virtual void emit(std::string_view event, const std::string& payload) = 0;
  // False for an event this sink drops anyway: the sender may then skip building it.
  virtual bool wants(std::string_view event) const {
    (void)event;
    return true;
  }
};

}  // namespace ondrix::manager

namespace ondrix::events {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// ---- payload builders (compact JSON text) ----

// The "downloads" payload of these changes (the manager's list builds the same text from
// its kept item texts).
std::string downloads(const std::vector<manager::Item>& changed,
                      const std::vector<std::uint64_t>& removed = {});
std::string queue(bool running);
std::string settings(const settings::Settings& s);
// Each entry is a basket record already in its field order.
std::string basket(const std::vector<json::Value>& entries);
std::string update(const std::string& version, const std::optional<std::string>& notes);
std::string update_progress(std::uint64_t done, std::optional<std::uint64_t> total);
// `error`, the failed download's reason, is sent only when given.
std::string download_finished(const std::optional<std::string>& filename, std::uint64_t id, std::string_view status,
                              const std::optional<std::string>& error = std::nullopt);
std::string download_threat(const std::string& filename, std::uint64_t id, const std::string& message);
std::string queue_finished();
std::string grab_progress(std::uint64_t found, std::uint64_t pages, const std::string& url);
// `capture` is the captured record as an object (its keys come out sorted).
std::string capture(const json::Value& capture, const HeaderPairs& headers);
struct Link {
  HeaderPairs headers;
  std::string text;
  std::string url;
};
std::string capture_links(const std::vector<Link>& links, const std::optional<std::string>& page_url);
std::string capture_page(const HeaderPairs& headers, bool playlist, const std::optional<std::string>& title,
                         const std::string& url);
std::string open_add();

// ---- delivery ----

// Where events leave the core for the windows: the window shell's side fills it (posting
// to its main thread), tests record. Called from any thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void to_all(const std::string& event, const std::string& payload) = 0;
  virtual void to_window(const std::string& label, const std::string& event, const std::string& payload) = 0;
};

// The one emitter of the program: "to all" reaches every window and the core's
// listeners, "to main" the window `main` alone (never a progress window, never a
// listener). Shared by reference count; registered as shared state.
class Emitter : public manager::EventSink {
 public:
  using Listener = std::function<void(const std::string& payload)>;
  using ListenerId = std::uint64_t;

  explicit Emitter(std::shared_ptr<WindowEvents> windows);

  void emit(std::string_view event, const std::string& payload) override;
  void emit_to_main(std::string_view event, const std::string& payload);

  // A core listener of one event ("download-finished" for the notifications); it gets
  // every "to all" emission of that name. A listener that throws is skipped.
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // Replaces the windows' side (the shell's arrives after the core is built); null drops
  // window delivery.
  void set_windows(std::shared_ptr<WindowEvents> windows);

 private:
  std::mutex mutex_;
  std::shared_ptr<WindowEvents> windows_;
  struct Entry {
    ListenerId id;
    std::string event;
    std::shared_ptr<Listener> listener;
  };
  std::vector<Entry> listeners_;
  ListenerId next_id_ = 1;
};

inline constexpr std::string_view kMainWindow = "main";

}  // namespace ondrix::events
