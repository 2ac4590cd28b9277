// The --list mode of ondrix-fetch (see list_mode.cpp).
#pragma once

namespace ondrix::fetch {

// One of the arguments is "--list". Returns the exit status.
int list_main(int argc, char** argv);

}  // namespace ondrix::fetch
