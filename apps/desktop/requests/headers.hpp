// The request headers that go with an address the browser handed over (its cookie, the
// page it came from, the browser's user agent), and the origin by which a page's cookie
// map is looked up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/requests/request.hpp"
#include "base/json.hpp"

namespace ondrix::ipc {

// ("Cookie", cookies) when not empty, ("Referer", referrer) when it is at least 4 bytes
// and starts with "http", ("User-Agent", userAgent) when not empty; values untrimmed.
// A value holding CR, LF or NUL is left out: it would split or cut a request line.
HeaderList capture_headers(const Capture& capture);

// The address up to (not including) the first "/", "?" or "#" after its "://"; the whole
// address when none follows; nothing without "://". Case, user and port are kept.
std::optional<std::string> origin(std::string_view address);

// The pairs of `headers` whose name and value hold no CR, LF or NUL, in order.
HeaderList safe_headers(HeaderList headers);

// [[name, value], ...].
json::Value headers_json(const HeaderList& headers);

}  // namespace ondrix::ipc
