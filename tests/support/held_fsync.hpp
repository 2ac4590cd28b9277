// fsync interposed in a test binary that links ondrix_held_fsync: an fsync of a file
// whose path ends with the watched text is counted and, while held, waits for release()
// (30 s at most, so that a failed test cannot hang its binary). Other fsyncs, and all of
// them until a test calls watch(), go straight through.
#pragma once

#include <string>

namespace ondrix::testing::held_fsync {

// Watches the files whose path ends with `suffix` (empty: none) and counts from zero.
void watch(std::string suffix);
// The watched fsyncs from now on wait.
void hold();
// Lets the waiting fsyncs go on, and those to come.
void release();
// The watched fsyncs waiting now.
int waiting();
// The watched fsyncs since watch().
int synced();

// The path descriptor `fd` names now (empty when it names none).
std::string path_of(int fd);

}  // namespace ondrix::testing::held_fsync
