// HTTP status codes as people read them.
#pragma once

#include <string>

namespace ondrix::httpclient {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(int status);

}  // namespace ondrix::httpclient
