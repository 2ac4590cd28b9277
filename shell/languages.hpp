// The languages handed to the web views, from the user's preferred ones.
#pragma once

#include <string>
#include <vector>

namespace ondrix::shell {

// `preferred` as POSIX or BCP 47 tags ("pt_PT", "de"), in the user's order; returns BCP 47
// tags ('_' becomes '-'), in the same order except that the first tag a catalogue serves
// (exactly, by its primary part, or by a catalogue sharing that primary part) comes first:
// a web view exposes only its first language to the page.
std::vector<std::string> web_languages(const std::vector<std::string>& preferred);

}  // namespace ondrix::shell
