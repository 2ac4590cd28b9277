// Desktop notifications through libnotify, off the main thread: libnotify's calls wait
// for the notification server over the bus, so a missing or hung server must cost the
// window loop nothing. show() only queues; one worker thread talks to the server.
//
// Texts are plain: for a server that reads markup in bodies ("body-markup"), "&", "<"
// and ">" are escaped, so a file name cannot bring markup, links or images.
//
// Threads: show() from any thread. The destructor stops the worker and waits for it a
// short while only; a worker stuck in a hung server is left to end with the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ondrix::shell {

// "&", "<" and ">" as their entities; everything else unchanged.
std::string escape_markup(std::string_view text);

class Notifier {
 public:
  // What the worker calls for each notification, in order, one at a time.
  using Sender = std::function<void(const std::string& title, const std::string& body)>;
  static constexpr std::size_t kMaxWaiting = 32;

  // Through libnotify, registered as `app_name`; each notification names `icon` (an
  // icon name of the themes or a file:// address; empty: none).
  Notifier(std::string app_name, std::string icon);
  // Through `send` (tests).
  explicit Notifier(Sender send);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues one notification (title and body only). At most 32 wait; later ones are
  // dropped until the server catches up.
  void show(std::string title, std::string body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ondrix::shell
