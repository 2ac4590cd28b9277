// The records between the page, the grab job and the crawl, their JSON forms, and the
// `grab-progress` event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/manager/events.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "url/url.hpp"

namespace ondrix::grabber {

// One grab, as the grabber dialog sends it (keys url, depth, sameSite, maxPages, source, dir).
struct Job {
  std::string url;
  std::uint8_t depth = 0;
  bool same_site = false;
  std::uint64_t max_pages = 0;
  bool source = false;
  std::string dir;
};

// A JSON object with the keys above (unknown keys ignored; the first four required;
// null, a key of the wrong type, a negative, fractional or exponent number, or a depth
// above 255 refused), or an array of four to six values in that order.
Result<Job, std::string> read_job(const json::Value& value);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct FoundFile {
  std::string url;
  std::string text;
  HeaderPairs headers;  // empty, or Referer and the linking page's final address
};

struct SavedSite {
  std::string folder;
  std::uint64_t pages = 0;
  std::uint64_t assets = 0;
  std::uint64_t failed = 0;
};

class AddressGuard;

struct CrawlResult {
  std::vector<FoundFile> files;
  std::vector<url::Url> assets;
  SavedSite saved;
  bool cancelled = false;
  // The crawl's connection rule with the start host's addresses it learnt, for the assets.
  std::shared_ptr<AddressGuard> guard;
};

struct GrabReport {
  std::vector<FoundFile> files;
  std::optional<SavedSite> saved;  // none in files mode: written as null
};

// {"files":[{"url","text","headers":[[n,v]]}],"saved":{"folder","pages","assets","failed"}|null},
// keys in that order.
json::Value report_json(const GrabReport& report);

// {"found","pages","url"}, in that order.
json::Value progress_json(std::uint64_t pages, std::uint64_t found, std::string_view address);

// Sends `grab-progress` through `events` (nothing when null); a failed delivery is the
// sink's business.
void emit_progress(manager::EventSink* events, std::uint64_t pages, std::uint64_t found,
                   std::string_view address);

}  // namespace ondrix::grabber
