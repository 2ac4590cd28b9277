/*
 * Turns process arguments or a JSON object into one CliArgs record, and writes such a record back
 * as JSON. The argc form gathers its arguments and hands them to the vector form, which decodes
 * them all first and then scans once from left to right, so a later option or address replaces an
 * earlier one. No state outlives a call.
 */
#include "apps/desktop/requests/cli.hpp"

#include "base/text.hpp"

namespace ondrix::main {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

CliArgs CliArgs::parse(const std::vector<std::string>& raw) {
  std::vector<std::string> args;
  args.reserve(raw.size());
  for (const auto& a : raw) args.push_back(text::decode_lossy(a));

  CliArgs out;
  // A value option takes the next argument whatever it is; with none left the field
  // becomes absent, also when an earlier option had set it.
  auto take_value = [&](std::size_t& i, std::optional<std::string>& field) {
    // `i` is the scan's own index, so moving it here keeps the value from being read as an option
    // too: `-p /tmp` stores "/tmp", which on its own would be skipped as an unknown option.
    if (i + 1 < args.size()) {
      field = args[++i];
    } else {
      field.reset();
    }
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    if (arg[0] == '-' || arg[0] == '/') {
      std::string_view word(arg);
      word.remove_prefix(1);
      while (!word.empty() && word.front() == '-') word.remove_prefix(1);
      // The prefix is gone by now, so `-N`, `--n` and `/n` all give "n".
      const std::string option = text::ascii_lower(word);
      if (option == "a") {
        out.queue_only = true;
      } else if (option == "d") {
        take_value(i, out.url);
      } else if (option == "f") {
        take_value(i, out.filename);
      } else if (option == "n") {
        out.silent = true;
      } else if (option == "p") {
        take_value(i, out.dir);
      } else if (option == "s") {
        out.start_queue = true;
      } else if (option == "minimized") {
        out.minimized = true;
      }
      continue;
    }
    if (starts_with(arg, "http://") || starts_with(arg, "https://")) out.url = arg;
  }
  return out;
}

CliArgs CliArgs::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null entry becomes an empty text and keeps its place, so it can still be the value of the
  // option before it.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args);
}

bool CliArgs::is_empty() const {
  return !url && !dir && !filename && !silent && !queue_only && !start_queue && !minimized;
}

json::Value CliArgs::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  v["url"] = text_or_null(url);
  v["dir"] = text_or_null(dir);
  v["filename"] = text_or_null(filename);
  v["silent"] = silent;
  v["queue_only"] = queue_only;
  v["start_queue"] = start_queue;
  v["minimized"] = minimized;
  return v;
}

Result<CliArgs, std::string> CliArgs::from_json(const json::Value& object) {
  if (!object.is_object()) return Err{std::string("expected an object")};
  CliArgs out;
  json::ObjectReader r(object);
  r.optional("url", out.url);
  r.optional("dir", out.dir);
  r.optional("filename", out.filename);
  r.defaulted("silent", out.silent);
  r.defaulted("queue_only", out.queue_only);
  r.defaulted("start_queue", out.start_queue);
  r.defaulted("minimized", out.minimized);
  // Asked once after all the reads, so a fault in one field refuses the whole record.
  if (!r.ok()) return Err{r.error()};
  return out;
}

}  // namespace ondrix::main
