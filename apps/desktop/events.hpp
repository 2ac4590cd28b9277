// The core's one way out to the windows: named events with a JSON payload.
//
// The manager and its jobs call emit() for "downloads", "queue", "queue-finished",
// "download-threat" and "download-finished"; the window shell forwards each to every
// window, tests record them. A failure to deliver is the sink's own business: callers
// never learn of it and never retry (the next change sends the whole state again).
//
// Threads: emit() is called from any runtime thread and from the main thread, possibly
// at the same time; implementations synchronise themselves and must not call back into
// the Manager (they may be called while a Manager operation is under way).
#pragma once

#include <string>
#include <string_view>

namespace ondrix::manager {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON text ("null" for an event without payload).
  virtual void emit(std::string_view event, const std::string& payload) = 0;
};

}  // namespace ondrix::manager
