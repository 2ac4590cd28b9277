// extension_info and install_extension: the options page's view of the browser extension
// and the start of a browser where the user installs it.
#include <cstdlib>

#include "apps/desktop/browser/extension.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/common.hpp"
#include "apps/desktop/commands/launch.hpp"
#include "apps/desktop/commands/table.hpp"
#include "apps/desktop/ipc/ipc.hpp"
#include "base/text.hpp"
#include "engine/i18n.hpp"

namespace ondrix::commands {

namespace fs = std::filesystem;
using shell::CommandCall;
using shell::CommandResult;

namespace {

// A configured resource folder takes precedence; with an empty one, extension_dir() picks the
// place itself.
Result<fs::path, std::string> unpacked_extension(const CommandOptions& options) {
  if (!options.resource_dir.empty()) return extension::extension_dir(options.resource_dir);
  return extension::extension_dir();
}

}  // namespace

void add_extension_commands(shell::CommandTable& table) {
  table.add_inline("extension_info", [](const CommandCall& c) -> CommandResult {
    const char* path = std::getenv("PATH");
    // PATH may be unset, and building a string_view from a null pointer is undefined, hence the
    // test. The folder lookup is passed on as a Result, error included, so a missing unpacked copy
    // does not end this command here.
    json::Value info = extension::extension_info(path ? std::string_view(path) : std::string_view(),
                                                 unpacked_extension(options_of(c)), ipc::LAST_SEEN.load());
    // File names are raw bytes on this system while JSON text has to be UTF-8, so the folder is
    // decoded before it goes into the reply.
    if (info["folder"].is_string()) info["folder"] = text::decode_lossy(info["folder"].get<std::string>());
    return info;
  });

  table.add_inline("install_extension", [](const CommandCall& c) -> CommandResult {
    ONDRIX_ARG(id, Args(c).text("browser"));
    const extension::Browser* row = extension::find_row(id);
    if (!row) return Err{text_of("ext.unknownBrowser")};
    // An unknown id and a known browser that is not found get different messages, and both are
    // settled before any page is worked out.
    auto program = extension::find_browser(*row);
    if (!program) return Err{i18n::translate_args("ext.notInstalled", {{"browser", row->name}})};
    const CommandOptions options = options_of(c);
    std::string page;
    if (row->manual) {
      // The user loads the unpacked copy from the browser's own page; the options page
      // shows its folder.
      auto folder = unpacked_extension(options);
      // The folder is not part of the launch arguments, but without it the user would have nothing
      // to load, so the command stops before a browser starts.
      if (!folder) return Err{std::move(folder).error()};
      page = std::string(row->extensions_page);
    } else {
      // Plain joining with no separator added: "P/" and "x" give "P/x", so the page setting must
      // bring its own ending.
      page = options.extension_store_page + options.extension_store_id;
    }
    auto ex = executor_of(c);
    if (!ex) return Err{std::move(ex).error()};
    // Success means only that the browser process was started; nothing here waits for the user to
    // install anything.
    auto started = launch(*ex, {program->string(), std::move(page)});
    if (!started) return Err{std::move(started).error()};
    json::Value reply = json::Value::object();
    reply["mode"] = row->manual ? "manual" : "store";
    return reply;
  });
}

}  // namespace ondrix::commands
