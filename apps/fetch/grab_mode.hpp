// The --grab mode of ondrix-fetch (see grab_mode.cpp).
#pragma once

namespace ondrix::fetch {

// argv[1] is "--grab". Returns the exit status.
int grab_main(int argc, char** argv);

}  // namespace ondrix::fetch
