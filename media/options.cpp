/*
 * Tells sound-only HLS variants from those with a picture by their CODECS text.
 */
#include "media/options.hpp"

#include <array>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace ondrix::options {

bool is_unusual_codec(const hls_download::Variant& variant) {
  if (!variant.codecs) return false;
  static constexpr std::array<std::string_view, 7> kVideoCodecs = {"avc", "hvc", "hev", "av01", "vp0", "vp9", "dvh"};
  const std::string lower = text::ascii_lower(*variant.codecs);
  for (const auto codec : kVideoCodecs) {
    // Matches anywhere in the lowercased list, so "mp4a.40.2,avc1.64001f" counts as video through
    // "avc".
    if (lower.find(codec) != std::string::npos) return false;
  }
  return true;
}

}  // namespace ondrix::options
