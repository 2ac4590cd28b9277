/*
 * Turns a page item into a job that can run: the extractor is installed if needed, probes the
 * page, and one of its choices supplies the address, kind, extension and headers. analyse_page
 * changes its own copy of the item and reaches the listed one only through Manager::update. The
 * quality rules take choices in list order and never sort them, so the result depends on the order
 * in which the extractor's choices arrive.
 */
#include "apps/desktop/manager/page_analysis.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "apps/desktop/manager/manager.hpp"
#include "base/text.hpp"
#include "engine/files.hpp"
#include "engine/i18n.hpp"
#include "url/site.hpp"

namespace ondrix::manager {

namespace {

// Includes availability, so no rule built on it can pick a choice that is not available.
bool is_video(const ytdlp::Choice& c) { return c.available && !c.audio_only; }

// An optional "+" and one or more digits, at most 4294967295.
std::optional<std::uint32_t> height_limit(std::string_view s) {
  // "+480" gives 480; a lone "+" leaves nothing and gives no limit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits.
    if (n > 4294967295u) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

template <class Pred>
const ytdlp::Choice* first(const std::vector<ytdlp::Choice>& choices, Pred pred) {
  for (const auto& c : choices)
    if (pred(c)) return &c;
  return nullptr;
}

}  // namespace

const ytdlp::Choice* choose_quality(std::string_view quality, const std::vector<ytdlp::Choice>& choices) {
  const ytdlp::Choice* found = nullptr;
  if (quality == "best") {
    found = first(choices, is_video);
  } else if (quality == "audio") {
    found = first(choices, [](const ytdlp::Choice& c) { return c.available && c.audio_only; });
  } else {
    if (const auto limit = height_limit(quality)) {
      // With heights 1080, 720, 480 in that order, "720" skips 1080 and takes 720; a video without
      // a height never matches.
      found = first(choices, [&](const ytdlp::Choice& c) { return is_video(c) && c.height && *c.height <= *limit; });
    } else {
      found = first(choices, [](const ytdlp::Choice& c) { return is_video(c) && c.height.has_value(); });
    }
    // No break, so the last video wins: "144" against 1080, 720, 480 ends on 480. Text that is no
    // number also lands here when no video states a height.
    if (!found) {
      for (const auto& c : choices)
        if (is_video(c)) found = &c;
    }
  }
  // So "audio" can still end on a video, and "best" on a sound-only choice.
  if (!found) found = first(choices, [](const ytdlp::Choice& c) { return c.available; });
  return found;
}

ytdlp::Headers choice_headers(const ytdlp::Choice& choice, std::string_view origin) {
  ytdlp::Headers out = url::headers_for(choice.headers, origin, choice.url);
  // Filters what the first pass kept, not choice.headers again, so credentials must pass for both
  // addresses.
  if (choice.audio_url) out = url::headers_for(out, origin, *choice.audio_url);
  return out;
}

HeaderPairs merge_headers(const ytdlp::Choice& choice, const HeaderPairs& item, std::string_view page_url) {
  const ytdlp::Headers own = choice_headers(choice, page_url);
  HeaderPairs out(own.begin(), own.end());
  const auto is_cookie = [](const auto& h) { return text::iequals_ascii(h.first, "cookie"); };
  // One header list serves both the video and the sound address, so a refusal for either withholds
  // the cookies from both.
  const bool may_go = url::credentials_may_go(page_url, choice.url) &&
                      (!choice.audio_url || url::credentials_may_go(page_url, *choice.audio_url));
  if (std::none_of(own.begin(), own.end(), is_cookie) && may_go) {
    for (const auto& h : item)
      if (is_cookie(h)) out.push_back(h);
  }
  return out;
}

asio::awaitable<Result<Item, i18n::Message>> analyse_page(Item item, std::shared_ptr<Manager> manager) {
  auto client = manager->client();
  auto program = co_await ytdlp::ensure_installed(std::move(client), manager->config().tools_dir);
  if (!program) co_return Err{program.error().message()};
  auto page = co_await ytdlp::probe(*program, item.url, item.headers);
  if (!page) co_return Err{page.error().message()};
  // Points into page->choices, so page must stay alive and unchanged until the last use of choice.
  const ytdlp::Choice* choice = choose_quality(item.quality.value_or("best"), page->choices);
  if (!choice) co_return Err{i18n::Message{"mgr.noQuality", {}}};

  std::string ext;
  ItemKind kind = ItemKind::File;
  if (choice->kind == "hls") {
    ext = "ts";
    kind = ItemKind::Hls;
  } else if (choice->kind == "split") {
    ext = "mp4";
    kind = ItemKind::Split;
  } else {
    ext = choice->ext;
  }
  // Cleaned as a whole before the list shows it: the user's own name, as it was asked
  // for, and the extractor's extension are outside text too.
  const std::string stem = item.filename_override ? *item.filename_override : files::sanitize(page->title);
  const std::string name = files::sanitize(stem + "." + ext);
  manager->update(item.id, [&](Item& listed) { listed.filename = name; });

  item.filename_override = name;
  // Must run before item.url is overwritten below: the credential checks need the page's address,
  // not the choice's.
  item.headers = merge_headers(*choice, item.headers, item.url);
  item.kind = kind;
  item.url = choice->url;
  item.audio_url = choice->audio_url;
  co_return item;
}

}  // namespace ondrix::manager
