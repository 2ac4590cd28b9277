// ondrix-fetch's HLS modes:
//
//   ondrix-fetch --hls URL --dir DIR [--name NAME] [--connections N] [--limit-kbps K]
//                [--retries R] [--header "Name: value"]...
//   ondrix-fetch --inspect URL [--header "Name: value"]...
//
// --hls runs the HLS download with the options the manager passes (5 retries, 8
// connections unless told otherwise) and a process-wide limiter; progress (segments done
// / in all) goes to standard error at most every 250 ms; the end is one JSON line on
// standard output, {"outcome":"completed"|"stopped","path":...} or {"error":TEXT}, with
// exit status 0 completed, 1 error (bad arguments included), 2 stopped. SIGINT and SIGTERM
// stop it through its control channel.
// --inspect prints the playlist's summary as one JSON line, or {"error":TEXT}; exit 0/1.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ondrix::fetch {

// "Name: value" as a request header; none when there is no name before the colon.
std::optional<std::pair<std::string, std::string>> parse_header(std::string_view text);

// True when `flag` is one of the arguments.
bool has_flag(int argc, char** argv, std::string_view flag);

int hls_main(int argc, char** argv);
int inspect_main(int argc, char** argv);

}  // namespace ondrix::fetch
