/*
 * Hands control to ondrix::host::main and returns its result as the exit status.
 */
#include "apps/host/host.hpp"

int main() { return ondrix::host::main(); }
