// The HTML link scanner: one forgiving left-to-right pass over a page's text that finds
// the addresses its tags point to. It builds no tree and never fails; its rules for
// comments, quoting, repeated attributes and the content of script and style elements
// are fixed here, not borrowed from a browser's parser, so the crawl finds the same links
// whatever the page's errors.
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix::grabber {

// One address candidate of a page.
struct RawLink {
  std::string tag;    // effective tag: lower case, "stylesheet" for a style-sheet link; may be ""
  std::string value;  // the attribute value or list item, entities decoded
  std::string text;   // link text when the tag is "a", else ""

  friend bool operator==(const RawLink&, const RawLink&) = default;
};

// Replaces &amp; &#38; &quot; &#39; &lt; &gt; in that order, each over the result of the
// one before (so "&amp;lt;" ends as "<"). No other entity is decoded.
std::string decode_entities(std::string_view text);

// Hands every candidate of `page` (valid UTF-8 expected, any bytes tolerated) to `sink`
// in document order, as it is found: a caller never holds a page's whole list.
void scan_links(std::string_view page, const std::function<void(RawLink&&)>& sink);

// The same candidates as a list (tests, the fuzz target).
std::vector<RawLink> scan_links(std::string_view page);

}  // namespace ondrix::grabber
