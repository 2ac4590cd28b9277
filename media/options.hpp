// Decisions about media found on a page, shared by the quality lists built from it.
#pragma once

#include "media/hls_playlist.hpp"

namespace ondrix::options {

// True when the variant's CODECS text is present and names no video codec, i.e. the
// variant carries sound only. An empty CODECS text names none, so it counts as sound only.
bool is_unusual_codec(const hls_download::Variant& variant);

}  // namespace ondrix::options
