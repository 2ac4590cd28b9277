/*
 * Polls the clipboard and turns a newly copied address into a capture event. The loop in run reads
 * the text on each tick while the setting is on, passes it to examine and, when an address comes
 * back, shows the window before it emits the payload. The shared ClipboardWatch decides what
 * counts as new, so a text recorded there beforehand is not captured.
 */
#include "apps/desktop/browser/clipboard_watch.hpp"

#include "apps/desktop/settings/categories.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace ondrix::clipboard {

namespace {

bool holds_space(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    // Decode one scalar (the text is valid UTF-8: it came through GTK).
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length and the top bits: for C2 A0 the length is 2, and 02 shifted
    // left by six with 20 added makes U+00A0, a no-break space.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > utf8.size()) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (text::is_unicode_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::optional<std::string> examine(main::ClipboardWatch& watch, std::string_view capture_extensions,
                                   const std::string& text) {
  // Runs before the checks, so a text that fails them is not examined again on the following
  // ticks.
  if (!watch.take_if_new(text)) return std::nullopt;
  const std::string_view address = text::trim(text);
  const bool http = address.starts_with("http://") && address.size() >= 7;
  const bool https = address.starts_with("https://") && address.size() >= 8;
  if (!(http || https) || address.size() > 4095) return std::nullopt;
  if (holds_space(address)) return std::nullopt;
  if (!settings::extension_listed(capture_extensions, address)) return std::nullopt;
  return std::string(address);
}

std::string capture_payload(const std::string& url) {
  json::Value capture = json::Value::object();
  capture["url"] = url;
  json::Value payload = json::Value::object();
  payload["capture"] = std::move(capture);
  payload["headers"] = json::Value::array();
  return json::dump_sorted(payload, false);
}

asio::awaitable<void> run(Watch watch) {
  watch.state->set_last((co_await watch.read_text()).value_or(""));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const settings::Settings s = watch.settings->get();
    if (s.clipboard_monitor) {
      if (auto text = co_await watch.read_text()) {
        if (auto url = examine(*watch.state, s.capture_extensions, *text)) {
          watch.show_main_window();
          watch.emit_capture(capture_payload(*url));
        }
      }
    }
    // Counted from the last deadline, not from now, so the time a read takes does not stretch the
    // period; after a long read the overdue ticks run at once.
    next += watch.period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ondrix::clipboard
