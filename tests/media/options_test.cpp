/*
 * Checks which CODECS values make an HLS variant count as sound-only. Each row builds a fresh
 * variant whose address stays the same, so the codecs text alone decides the result.
 */
#include "media/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondrix::options {
namespace {

TEST(IsUnusualCodec, SoundOnlyWhenTheCodecsNameNoVideoCodec) {
  struct Case {
    std::optional<std::string> codecs;
    bool sound_only;
  };
  // A missing list is not taken as sound, while a present but empty one is. One video entry is
  // enough to give false, whatever its letter case, as the AVC1 and MP4A pair shows.
  for (const auto& c : {Case{std::nullopt, false}, Case{"mp4a.40.2", true}, Case{"", true}, Case{"opus,ec-3", true},
                        Case{"AVC1.4D401F,MP4A.40.2", false}, Case{"vp09.00.10.08", false}, Case{"vp8", true},  // only the "vp0." form names VP8
                       
                        Case{"hvc1.1.6.L93.B0", false}, Case{"hev1.1.6.L93.B0", false}, Case{"av01.0.05M.08", false},
                        Case{"dvh1.05.06", false}, Case{"vp9", false}}) {
    hls_download::Variant v;
    v.uri = "https://cdn.example/v.m3u8";
    v.codecs = c.codecs;
    EXPECT_EQ(is_unusual_codec(v), c.sound_only) << (c.codecs ? *c.codecs : "(no CODECS)");
  }
}

}  // namespace
}  // namespace ondrix::options
