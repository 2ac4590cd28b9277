#include "apps/desktop/grabber/records.hpp"

#include <array>

namespace ondrix::grabber {

Result<Job, std::string> read_job(const json::Value& value) {
  json::Value object;
  const json::Value* source = &value;
  if (value.is_array()) {
    // The positional form: url, depth, sameSite, maxPages[, source[, dir]].
    static constexpr std::array<const char*, 6> kKeys = {"url", "depth", "sameSite", "maxPages", "source", "dir"};
    if (value.size() < 4 || value.size() > kKeys.size()) {
      return Err{"job: expected an array of 4 to 6 values, found " + std::to_string(value.size())};
    }
    object = json::Value::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[kKeys[i]] = value[i];
    source = &object;
  }
  Job job;
  json::ObjectReader r(*source, "job");
  r.required("url", job.url)
      .required("depth", job.depth)
      .required("sameSite", job.same_site)
      .required("maxPages", job.max_pages)
      .defaulted("source", job.source)
      .defaulted("dir", job.dir);
  if (!r.ok()) return Err{r.error()};
  return job;
}

json::Value report_json(const GrabReport& report) {
  json::Value files = json::Value::array();
  for (const auto& f : report.files) {
    json::Value headers = json::Value::array();
    for (const auto& [name, value] : f.headers) headers.push_back(json::Value::array({name, value}));
    json::Value entry = json::Value::object();
    entry["url"] = f.url;
    entry["text"] = f.text;
    entry["headers"] = std::move(headers);
    files.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["files"] = std::move(files);
  if (report.saved) {
    json::Value saved = json::Value::object();
    saved["folder"] = report.saved->folder;
    saved["pages"] = report.saved->pages;
    saved["assets"] = report.saved->assets;
    saved["failed"] = report.saved->failed;
    out["saved"] = std::move(saved);
  } else {
    out["saved"] = nullptr;
  }
  return out;
}

json::Value progress_json(std::uint64_t pages, std::uint64_t found, std::string_view address) {
  json::Value v = json::Value::object();
  v["found"] = found;
  v["pages"] = pages;
  v["url"] = std::string(address);
  return v;
}

void emit_progress(manager::EventSink* events, std::uint64_t pages, std::uint64_t found,
                   std::string_view address) {
  if (!events) return;
  events->emit("grab-progress", json::dump_compact(progress_json(pages, found, address)));
}

}  // namespace ondrix::grabber
