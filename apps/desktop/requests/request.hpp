// The requests of the per-user socket: one JSON object per line, tagged by its "type"
// member, the payload's keys beside it. Written by the browser extension (through
// ondrix-host) and by a second start of the program ("show", "cli").
//
// Reading is strict where the record says so and lenient elsewhere: a record's own key
// given twice, a missing required key or a value of the wrong kind is a fault; a key no
// record lists is ignored. The first fault ends the reading with a one-line text;
// JSON-level faults end with " at line <l> column <c>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "apps/desktop/requests/request_json.hpp"
#include "apps/desktop/requests/cli.hpp"
#include "base/result.hpp"

namespace ondrix::ipc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using CookieMap = std::unordered_map<std::string, std::string>;

struct Capture {
  std::string url;
  bool forced = false;
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<std::string> referrer;
  std::optional<std::string> cookies;
  std::optional<std::string> user_agent;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> size;
  std::optional<std::string> mime;
};

struct Link {
  std::string url;
  std::string text;
};

struct LinkBatch {
  std::optional<std::string> page_url;
  std::optional<std::string> user_agent;
  CookieMap cookies;
  std::vector<Link> links;
};

struct PageRequest {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> cookies;
  std::optional<std::string> user_agent;
  bool playlist = false;
};

struct Detected {
  std::string url;
  std::string kind;
  std::optional<std::uint64_t> size;
  std::optional<std::string> mime;
};

struct OptionsRequest {
  std::string page_url;
  std::optional<std::string> title;
  std::optional<std::string> user_agent;
  CookieMap cookies;
  std::vector<Detected> detected;
  bool deep = false;
};

struct AddItem {
  std::string url;
  std::optional<std::string> kind;
  std::optional<std::string> audio_url;
  std::optional<std::string> filename;
  HeaderList headers;
  std::optional<std::string> quality;
};

struct AddRequest {
  std::vector<AddItem> items;
  bool queue = false;
  std::optional<std::string> dir;
};

struct Hello {};
struct Show {};
struct PickFolder {};
// A basket operation: the members beside "type", in input order with repeated keys, for
// the basket's own reader.
struct BasketRequest {
  std::vector<wire::Member> members;
};

using Request = std::variant<Hello, Show, Capture, LinkBatch, main::CliArgs, PageRequest, OptionsRequest,
                             AddRequest, BasketRequest, PickFolder>;

// The tags in the order of the variant.
inline constexpr std::string_view kRequestTypes[] = {"hello", "show", "download", "links", "cli",
                                                     "page", "options", "add", "basket", "pick_folder"};

// Reads one request text (a line without its LF). Invalid UTF-8 reads as U+FFFD.
Result<Request, std::string> read_request(std::string_view text);

// True when `text` holds a control character (U+0000-U+001F, U+007F-U+009F; invalid
// UTF-8 is not looked into). A NUL cuts a path short for every system call, so that a
// folder judged whole is used as another; none of them belongs in a name.
bool has_control_character(std::string_view text);

// True when a text of `request` that becomes a path holds a control character: the
// folder and the file names of "add", "cli" and "download" (a basket operation's names
// are read later, by the basket's reader).
bool path_has_control_character(const Request& request);

// The "type" of a request as its tag text.
std::string_view request_type(const Request& request);

}  // namespace ondrix::ipc
