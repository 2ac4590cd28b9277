// Short file-name proposals made from page and video titles.
#pragma once

#include <string>
#include <string_view>

namespace ondrix::names {

// Strips the site and channel names that pages append to their titles, a leading
// notification counter such as "(3)", the words "regarder "/"voir " in front and the usual
// streaming words at the end, and caps the length at 120 characters. Never empty: "video"
// stands in when nothing is left. Characters that file names forbid are not touched.
std::string simplify_title(std::string_view title);

}  // namespace ondrix::names
