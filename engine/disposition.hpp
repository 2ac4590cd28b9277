// The file name a Content-Disposition value gives. Plain text work, kept apart from the
// download coroutines so that it can be linked and fuzzed on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrix::download {

// The name of `value` ("attachment; filename=...; filename*=charset'lang'..."): the first
// filename* (percent-decoded; ISO-8859-1 when it declares so, else UTF-8; its language
// dropped) over the last filename (not decoded); absent when neither is there. A value
// in double quotes is a quoted string, read to its closing quote with its backslash
// escapes, so a ';' inside it belongs to the name; any other value runs to the next ';'
// and has its quotes trimmed. The result is not cleaned as a file name yet.
std::optional<std::string> name_from_disposition(std::string_view value);

}  // namespace ondrix::download
