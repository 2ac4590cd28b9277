// The modes of ondrix-fetch beside the engine download, and the options every mode takes.
#pragma once

#include <optional>
#include <string>

namespace ondrix::fetch {

// Takes "--lang CODE" out of the arguments and sets the interface language from it;
// without it, the user's preferred language as the desktop program follows it. The error
// is the text for a "--lang" without its value.
std::optional<std::string> take_language(int& argc, char** argv);

// ondrix-fetch --merge VIDEO AUDIO OUT: mux::merge on the blocking pool, as a
// picture-and-sound download runs it. One JSON line on standard output:
// {"outcome":"completed","path":OUT} (exit 0) or {"error":TEXT} (exit 1).
int merge_main(int argc, char** argv);

}  // namespace ondrix::fetch
