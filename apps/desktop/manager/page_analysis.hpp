// A download of kind page: each start analyses the page anew with the extractor, picks
// one of its choices by the item's quality wish and turns the run's copy of the item
// into a file, HLS or split job. The list's item keeps its kind, page and quality; only
// its file name follows the page's title.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/manager/item.hpp"
#include "base/result.hpp"
#include "media/ytdlp.hpp"
#include "runtime/asio.hpp"

namespace ondrix::manager {

class Manager;

// The choice for a quality wish: "best" (the first video), "audio" (the first sound-only
// choice), a height limit such as "720" or "+480" (the first video at most that tall,
// else the last video), any other text (the first video with a height); in every case
// the first available choice when the rule found nothing. Null when none is available.
const ytdlp::Choice* choose_quality(std::string_view quality, const std::vector<ytdlp::Choice>& choices);

// The choice's headers as a download of it may send them: its credentials (Cookie,
// Authorization, Proxy-Authorization) only when url::credentials_may_go from `origin`,
// the address they came with (the page, or the master playlist), to the choice's address
// and, for a split choice, to its sound's address too. The extractor repeats the page's
// headers in every format, whatever its host.
ytdlp::Headers choice_headers(const ytdlp::Choice& choice, std::string_view origin);

// The choice's headers (choice_headers against the page), plus the item's cookies when
// the choice keeps none of its own and they may go to every address of the choice: a
// page's cookies never reach a host of another site, nor a plain http address when the
// page is https.
HeaderPairs merge_headers(const ytdlp::Choice& choice, const HeaderPairs& item, std::string_view page_url);

// The working copy ready to run, or the failure text (current language) that the job puts
// into "page analysis: {e}". Dropping it at any wait kills the extractor.
asio::awaitable<Result<Item, i18n::Message>> analyse_page(Item item, std::shared_ptr<Manager> manager);

}  // namespace ondrix::manager
