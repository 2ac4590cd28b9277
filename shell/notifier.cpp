/*
 * Queues messages from show() and sends them one by one on a detached worker thread, so the caller
 * does not wait for the notification server. Notifier and worker share one State, whose mutex
 * guards the queue and the two flags; the destructor sets stopping, and the worker reports back
 * through finished.
 */
#include "shell/notifier.hpp"

#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ondrix::shell {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

bool server_reads_markup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

// libnotify's side, on the worker thread only.
struct LibNotify {
  std::string app_name;
  std::string icon;
  void operator()(const std::string& title, const std::string& body) const {
    // Started with the first message, and tried again with the next one if it failed.
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
    // Asked each time: the server may have been replaced since the last one.
    const std::string shown = server_reads_markup() ? escape_markup(body) : body;
    NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), icon.empty() ? nullptr : icon.c_str());
    if (!n) return;
    GError* error = nullptr;
    notify_notification_show(n, &error);  // a failure is not reported
    if (error) g_error_free(error);
    g_object_unref(n);
  }
};

}  // namespace

struct Notifier::State {
  Sender send;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::string>> waiting;
  bool stopping = false;
  bool finished = false;
  std::condition_variable done;

  void run() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !waiting.empty(); });
        // Checked before the queue is read, so messages still waiting at the end are dropped.
        if (stopping) break;
        next = std::move(waiting.front());
        waiting.pop_front();
      }
      // Sent without the lock, so show() can queue more while a slow server answers.
      send(next.first, next.second);
    }
    if (notify_is_initted()) notify_uninit();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  }
};

Notifier::Notifier(std::string app_name, std::string icon)
    : Notifier(Sender(LibNotify{std::move(app_name), std::move(icon)})) {}

Notifier::Notifier(Sender send) : state_(std::make_shared<State>()) {
  // Set before the thread starts, as the worker reads it without the lock.
  state_->send = std::move(send);
  std::thread([state = state_] { state->run(); }).detach();
}

Notifier::~Notifier() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  // Waiting frees the mutex, which run() needs to finish. After a second a worker still busy in
  // send is left behind, and its own reference keeps the State alive.
  state_->done.wait_for(lock, std::chrono::seconds(1), [&] { return state_->finished; });
}

void Notifier::show(std::string title, std::string body) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->waiting.size() >= kMaxWaiting) return;
  state_->waiting.emplace_back(std::move(title), std::move(body));
  state_->wake.notify_one();
}

}  // namespace ondrix::shell
