#include "apps/desktop/manager/events.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "apps/desktop/manager/item.hpp"
#include "apps/desktop/settings/settings.hpp"

namespace ondrix::events {
namespace {

// Each event's payload text exactly as the page receives it: records in field order,
// maps sorted, nested objects of a map sorted too.
TEST(EventPayloads, ExactTexts) {
  manager::Item item;
  item.id = 3;
  item.url = "https://h/a";
  item.dir = "/d";
  item.filename = "a";
  settings::Settings s;
  const std::vector<std::pair<std::string, std::string>> cases{
      {downloads({}), R"({"changed":[],"removed":[]})"},
      {downloads({}, {4, 9}), R"({"changed":[],"removed":[4,9]})"},
      {queue(true), "true"},
      {queue(false), "false"},
      {queue_finished(), "null"},
      {open_add(), "null"},
      {update("1.2.0", std::nullopt), R"({"version":"1.2.0","notes":null})"},
      {update("1.2.0", "fixes"), R"({"version":"1.2.0","notes":"fixes"})"},
      {update_progress(10, std::nullopt), R"({"done":10,"total":null})"},
      {update_progress(10, 200), R"({"done":10,"total":200})"},
      {download_finished("a.zip", 7, "completed"), R"({"filename":"a.zip","id":7,"status":"completed"})"},
      {download_finished(std::nullopt, 7, "error"), R"({"filename":null,"id":7,"status":"error"})"},
      {download_finished("a.zip", 7, "error", "disk: full"), R"({"error":"disk: full","filename":"a.zip","id":7,"status":"error"})"},
      {download_threat("a.exe", 2, "Threat"), R"({"filename":"a.exe","id":2,"message":"Threat"})"},
      {grab_progress(4, 9, "https://s/"), R"({"found":4,"pages":9,"url":"https://s/"})"},
      {capture(json::Value{{"url", "https://h/f"}, {"title", nullptr}, {"cookies", "c"}}, {{"Referer", "https://h/"}}),
       R"({"capture":{"cookies":"c","title":null,"url":"https://h/f"},"headers":[["Referer","https://h/"]]})"},
      {capture(json::Value{{"url", "https://h/f"}}, {}), R"({"capture":{"url":"https://h/f"},"headers":[]})"},
      {capture_links({Link{{{"Cookie", "x"}}, "File", "https://h/1"}}, std::nullopt),
       R"({"links":[{"headers":[["Cookie","x"]],"text":"File","url":"https://h/1"}],"pageUrl":null})"},
      {capture_page({}, true, "Clip", "https://v/"), R"({"headers":[],"playlist":true,"title":"Clip","url":"https://v/"})"},
      {basket({json::Value{{"id", "b1"}, {"name", "n"}, {"choice", {{"url", "u"}, {"label", "720p"}}}}}),
       R"([{"id":"b1","name":"n","choice":{"url":"u","label":"720p"}}])"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_EQ(downloads({item}, {1}),
            R"({"changed":)" + manager::serialize_list({item}, false) + R"(,"removed":[1]})");
  EXPECT_EQ(settings(s), s.serialize());
  EXPECT_EQ(settings(s).rfind(R"({"downloadDir":"","categoryFolders":false,)", 0), 0u) << "field order";
}

class Recorder : public WindowEvents {
 public:
  void to_all(const std::string& e, const std::string& p) override { add("*", e, p); }
  void to_window(const std::string& l, const std::string& e, const std::string& p) override { add(l, e, p); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(const std::string& target, const std::string& e, const std::string& p) {
    std::lock_guard lock(mutex_);
    seen_.push_back(target + " " + e + " " + p);
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(Emitter, ToAllReachesWindowsAndCoreListenersToMainOnlyTheMainWindow) {
  auto windows = std::make_shared<Recorder>();
  Emitter emitter(windows);
  std::vector<std::string> heard;
  const auto id = emitter.listen("download-finished", [&](const std::string& p) { heard.push_back(p); });
  emitter.listen("download-finished", [](const std::string&) { throw std::runtime_error("listener fails"); });
  emitter.listen("download-threat", [&](const std::string& p) { heard.push_back("threat " + p); });

  emitter.emit("download-finished", "{\"id\":1}");
  emitter.emit("queue", "true");
  emitter.emit_to_main("capture", "{\"x\":1}");
  emitter.emit_to_main("download-finished", "{\"id\":2}");  // a main-only emission reaches no listener
  emitter.unlisten(id);
  emitter.emit("download-finished", "{\"id\":3}");

  EXPECT_EQ(windows->seen(), (std::vector<std::string>{"* download-finished {\"id\":1}", "* queue true",
                                                        "main capture {\"x\":1}", "main download-finished {\"id\":2}",
                                                        "* download-finished {\"id\":3}"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"id\":1}"}));

  emitter.set_windows(nullptr);
  emitter.emit("queue", "false");  // no windows: dropped without error
  emitter.emit_to_main("open-add", "null");
  EXPECT_EQ(windows->seen().size(), 5u);
}

}  // namespace
}  // namespace ondrix::events
