/*
 * Builds an error's display text by choosing a translation key from its kind and inserting its
 * detail.
 */
#include "media/mux_error.hpp"

#include "engine/i18n.hpp"

namespace ondrix::mux {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Io: return i18n::translate_args("err.disk", {{"e", detail_}});
    case Kind::Unsupported: return i18n::translate_args("media.mp4Unsupported", {{"e", detail_}});
  }
  return {};
}

}  // namespace ondrix::mux
