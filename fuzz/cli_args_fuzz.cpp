// The desktop program's command line and its JSON form on the per-user socket. The input
// is cut at NUL bytes into arguments: parsing never fails, the record is valid text, and
// its JSON form reads back to the same record; the input read as a "cli" request's JSON
// object gives a record or a message, and a record read that way also round-trips. The
// line a second instance sends ({"type":"cli", ...} with the record's keys) reads on the
// socket as a "cli" request holding the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/requests/request.hpp"
#include "apps/desktop/requests/cli.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ondrix;
using ondrix::fuzz::check;

void round_trip(const main::CliArgs& args) {
  for (const auto* t : {&args.url, &args.dir, &args.filename}) {
    check(!*t || text::is_valid_utf8(**t), "a text that is not UTF-8", t->value_or(""));
  }
  const json::Value v = args.to_json();
  const auto back = main::CliArgs::from_json(v);
  check(back.ok() && *back == args, "the JSON form does not read back", json::dump_compact(v));
  // Through the text the socket carries.
  const auto reread = json::parse_strict(json::dump_compact(v));
  check(reread.ok(), "the written JSON does not read", json::dump_compact(v));
  const auto again = main::CliArgs::from_json(*reread);
  check(again.ok() && *again == args, "the sent line does not read back", json::dump_compact(v));
  check(args.is_empty() == (args == main::CliArgs{}), "is_empty disagrees with the empty record");
  json::Value line = json::Value::object();
  line["type"] = "cli";
  for (auto it = v.begin(); it != v.end(); ++it) line[it.key()] = it.value();
  const std::string sent = json::dump_compact(line);
  const auto request = ipc::read_request(sent);
  check(request.ok(), "a sent cli line is refused", sent);
  const auto* cli = std::get_if<main::CliArgs>(&*request);
  check(cli && *cli == args, "a sent cli line reads as another request", sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    args.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  round_trip(main::CliArgs::parse(args));
  if (auto value = json::parse_strict(bytes)) {
    auto read = main::CliArgs::from_json(*value);
    if (read) {
      round_trip(*read);
    } else {
      check(!read.error().empty(), "an empty message");
    }
  }
  return 0;
}
