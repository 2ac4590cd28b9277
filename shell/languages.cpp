/*
 * Normalises and deduplicates the preferred tags, then moves the first one with a catalogue to the
 * front.
 */
#include "shell/languages.hpp"

#include <algorithm>

#include "engine/i18n.hpp"

namespace ondrix::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string primary(std::string_view tag) { return lower(tag.substr(0, tag.find('-'))); }

// With a catalogue pt-BR, the tag pt-PT counts as served through the shared primary part pt.
bool has_catalogue(const std::string& tag) {
  const std::string whole = lower(tag);
  const std::string first = primary(tag);
  return std::any_of(i18n::kLanguages.begin(), i18n::kLanguages.end(), [&](std::string_view code) {
    return lower(code) == whole || lower(code) == first || primary(code) == first;
  });
}

}  // namespace

std::vector<std::string> web_languages(const std::vector<std::string>& preferred) {
  std::vector<std::string> out;
  for (std::string tag : preferred) {
    std::replace(tag.begin(), tag.end(), '_', '-');
    // Compared after the replacement, so pt_PT and pt-PT leave one entry.
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  auto served = std::find_if(out.begin(), out.end(), has_catalogue);
  // Shifts the tags before it back by one: xx, de, fr with only de served becomes de, xx, fr.
  if (served != out.end()) std::rotate(out.begin(), served, served + 1);
  return out;
}

}  // namespace ondrix::shell
