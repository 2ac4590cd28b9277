#include "apps/desktop/manager/events.hpp"

#include "apps/desktop/manager/item.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/text.hpp"

namespace ondrix::events {

namespace {

json::Value pairs_value(const HeaderPairs& headers) {
  json::Value out = json::Value::array();
  for (const auto& [name, value] : headers)
    out.push_back(json::Value::array({text::decode_lossy(name), text::decode_lossy(value)}));
  return out;
}

json::Value text_or_null(const std::optional<std::string>& t) {
  return t ? json::Value(text::decode_lossy(*t)) : json::Value(nullptr);
}

std::string sorted(const json::Value& map) { return json::dump_sorted(map, false); }

}  // namespace

std::string downloads(const std::vector<manager::Item>& changed,
                      const std::vector<std::uint64_t>& removed) {
  json::Value ids = json::Value::array();
  for (const auto id : removed) ids.push_back(id);
  return "{\"changed\":" + manager::serialize_list(changed, false) +
         ",\"removed\":" + json::dump_compact(ids) + "}";
}

std::string queue(bool running) { return running ? "true" : "false"; }

std::string settings(const settings::Settings& s) { return s.serialize(); }

std::string basket(const std::vector<json::Value>& entries) {
  json::Value out = json::Value::array();
  for (const auto& e : entries) out.push_back(e);
  return json::dump_compact(out);
}

std::string update(const std::string& version, const std::optional<std::string>& notes) {
  json::Value out = json::Value::object();
  out["version"] = text::decode_lossy(version);
  out["notes"] = text_or_null(notes);
  return json::dump_compact(out);
}

std::string update_progress(std::uint64_t done, std::optional<std::uint64_t> total) {
  json::Value out = json::Value::object();
  out["done"] = done;
  out["total"] = total ? json::Value(*total) : json::Value(nullptr);
  return sorted(out);
}

std::string download_finished(const std::optional<std::string>& filename, std::uint64_t id, std::string_view status,
                              const std::optional<std::string>& error) {
  json::Value out = json::Value::object();
  if (error) out["error"] = text_or_null(error);
  out["filename"] = text_or_null(filename);
  out["id"] = id;
  out["status"] = std::string(status);
  return sorted(out);
}

std::string download_threat(const std::string& filename, std::uint64_t id, const std::string& message) {
  json::Value out = json::Value::object();
  out["filename"] = text::decode_lossy(filename);
  out["id"] = id;
  out["message"] = text::decode_lossy(message);
  return sorted(out);
}

std::string queue_finished() { return "null"; }

std::string grab_progress(std::uint64_t found, std::uint64_t pages, const std::string& url) {
  json::Value out = json::Value::object();
  out["found"] = found;
  out["pages"] = pages;
  out["url"] = text::decode_lossy(url);
  return sorted(out);
}

std::string capture(const json::Value& capture, const HeaderPairs& headers) {
  json::Value out = json::Value::object();
  out["capture"] = capture;
  out["headers"] = pairs_value(headers);
  return sorted(out);
}

std::string capture_links(const std::vector<Link>& links, const std::optional<std::string>& page_url) {
  json::Value list = json::Value::array();
  for (const auto& link : links) {
    json::Value l = json::Value::object();
    l["headers"] = pairs_value(link.headers);
    l["text"] = text::decode_lossy(link.text);
    l["url"] = text::decode_lossy(link.url);
    list.push_back(std::move(l));
  }
  json::Value out = json::Value::object();
  out["links"] = std::move(list);
  out["pageUrl"] = text_or_null(page_url);
  return sorted(out);
}

std::string capture_page(const HeaderPairs& headers, bool playlist, const std::optional<std::string>& title,
                         const std::string& url) {
  json::Value out = json::Value::object();
  out["headers"] = pairs_value(headers);
  out["playlist"] = playlist;
  out["title"] = text_or_null(title);
  out["url"] = text::decode_lossy(url);
  return sorted(out);
}

std::string open_add() { return "null"; }

// ---- Emitter ----

Emitter::Emitter(std::shared_ptr<WindowEvents> windows) : windows_(std::move(windows)) {}

void Emitter::set_windows(std::shared_ptr<WindowEvents> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void Emitter::emit(std::string_view event, const std::string& payload) {
  std::shared_ptr<WindowEvents> windows;
  std::vector<std::shared_ptr<Listener>> matching;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
    for (const auto& e : listeners_)
      if (e.event == event) matching.push_back(e.listener);
  }
  const std::string name(event);
  if (windows) {
    try {
      windows->to_all(name, payload);
    } catch (...) {
      // A window that cannot be told now reads the whole state when its page starts again.
    }
  }
  for (const auto& listener : matching) {
    try {
      (*listener)(payload);
    } catch (...) {
      // One failing listener keeps neither the others nor the sender from going on.
    }
  }
}

void Emitter::emit_to_main(std::string_view event, const std::string& payload) {
  std::shared_ptr<WindowEvents> windows;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  if (!windows) return;
  try {
    windows->to_window(std::string(kMainWindow), std::string(event), payload);
  } catch (...) {
    // Lost without error, like an event sent while `main` does not exist.
  }
}

Emitter::ListenerId Emitter::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  listeners_.push_back(Entry{id, std::move(event), std::make_shared<Listener>(std::move(listener))});
  return id;
}

void Emitter::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.id == id; });
}

}  // namespace ondrix::events
