// The entry of ondrix-desktop.
#include "apps/desktop/main/startup.hpp"

int main(int argc, char** argv) { return ondrix::main::run_program(argc, argv); }
