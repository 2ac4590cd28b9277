// mux::Error: the error of the MP4 merge. Io carries the operating system's text of a
// failed open, read, seek or write; Unsupported carries a fixed English text naming what
// the input has that the merge cannot take. The display text (in the current interface
// language) is made only when shown.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace ondrix::mux {

class Error {
 public:
  enum class Kind : std::uint8_t { Io, Unsupported };

  static Error io(std::string system_text) { return Error(Kind::Io, std::move(system_text)); }
  // Io with the system's text for an errno value.
  static Error io_errno(int error_number) { return io(std::generic_category().message(error_number)); }
  static Error unsupported(std::string text) { return Error(Kind::Unsupported, std::move(text)); }

  Error() = default;

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // "disk: {e}" or "unsupported MP4 file ({e})" in the current language.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_ = Kind::Unsupported;
  std::string detail_;
};

}  // namespace ondrix::mux
