// Reads arbitrary bytes as a socket request line and checks what must hold for every
// input: reading never crashes, and a fault is a non-empty valid UTF-8 text (it goes
// into a JSON reply, whose writer refuses anything else), as is every text read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/desktop/requests/request.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = ondrix::ipc::read_request(text);
  if (!request) {
    if (request.error().empty() || !ondrix::text::is_valid_utf8(request.error())) __builtin_trap();
    return 0;
  }
  if (const auto* c = std::get_if<ondrix::ipc::Capture>(&*request)) {
    if (!ondrix::text::is_valid_utf8(c->url)) __builtin_trap();
  }
  if (const auto* add = std::get_if<ondrix::ipc::AddRequest>(&*request)) {
    for (const auto& item : add->items)
      for (const auto& [name, value] : item.headers)
        if (!ondrix::text::is_valid_utf8(name) || !ondrix::text::is_valid_utf8(value)) __builtin_trap();
  }
  return 0;
}
