// ondrix-host: the native-messaging host that a browser starts for the extension.
//
// Each browser frame on standard input (a 32-bit little-endian length, then at most
// 1 MiB of bytes) is written as one line on the per-user socket of ondrix-desktop (CR
// and LF bytes turned into spaces), and the reply line goes back as one frame. When the
// socket is absent or refuses connections, ondrix-desktop is started from the host's own
// folder and the socket is waited for (60 times 250 ms).
//
// A "cli" request is answered with an error and never written: the socket takes it from a
// second start of the program, which may name any folder, and not from the browser.
//
// Safety: the socket is written only when its file and the server behind it (its peer
// credentials) belong to our own uid. A request is sent a second time only when it
// cannot have reached the program: the write failed, or the connection ended before any
// byte of a reply. A reply cut short or over the cap is answered at once, so no request
// is carried out twice. The program is never started while the one started before still
// runs.
//
// Threads: one thread, blocking calls. The program exits with 0 on every path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ondrix::host {

// The largest message accepted from the browser, and the reply line's cap (LF included).
inline constexpr std::size_t kMaxMessage = 1'048'576;

// {"ok":false,"error":"<text>"} with '"' and '\' escaped by a backslash and every
// character below U+0020 turned into a space; invalid UTF-8 becomes U+FFFD.
std::string error_reply(std::string_view text);

// The system's message for errno value `code`, then " (os error <code>)".
std::string os_error_text(int code);

// The frame loop: reads browser frames from `in_fd` until the input ends or a framing
// error (answered with its error reply), hands each message to `relay` and writes its
// answer as a frame to `out_fd`; a failed write ends the loop. Returns 0.
int frame_loop(int in_fd, int out_fd, const std::function<std::string(std::string_view message)>& relay);

// True for a request line (its LF optional) that the program would read as "cli".
bool forbidden_request(std::string_view line);

// The message as a request line: every CR and LF byte turned into a space, then one LF.
std::string request_line(std::string_view message);

// The whole program over standard input and output; returns the exit code (always 0).
int main();

}  // namespace ondrix::host
