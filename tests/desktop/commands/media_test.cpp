// The media commands through the dispatcher, the extractor being a fake program.
#include <gtest/gtest.h>

#include "apps/desktop/settings/categories.hpp"
#include "engine/files.hpp"
#include "tests/desktop/commands/bench.hpp"
#include "tests/support/fake_extractor.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::testing {
namespace {

// Each test prepares the fake program or the server first, then calls start(), and only then sends
// commands.
class MediaCommands : public CommandBench {
 protected:
  // The fake sits at the path where the command looks for its program, so the test that removes
  // this one file sends the command down the installation path instead.
  MediaCommands() { fake.install(box / "local/tools/yt-dlp"); }

  // Leaving headers out sends an explicit JSON null under that key, not a call without the key.
  // Tests that pass an empty array cover the other way of saying no headers.
  Outcome page_call(const std::string& name, const std::string& url, json::Value headers = nullptr) {
    return call(name, {{"url", url}, {"headers", std::move(headers)}});
  }

  FakeExtractor fake{box / "fake"};
  TestServer server;
};

TEST_F(MediaCommands, ExtractPageRepliesWithTheChoices) {
  start();
  // Format 22 carries picture and sound, 137 picture only, 140 sound only. That gives three
  // choices: 137 joined with 140 as the split one, 22 as a plain file, and 140 alone as audio.
  fake.answer(R"({"title":"A <b>clip</b>","formats":[
    {"format_id":"22","url":"https://cdn.test/22","ext":"mp4","vcodec":"avc1","acodec":"mp4a","protocol":"https",
     "height":720,"filesize":3000000,"http_headers":{"User-Agent":"UA"}},
    {"format_id":"137","url":"https://cdn.test/137","ext":"mp4","vcodec":"avc1","acodec":"none","protocol":"https","height":1080},
    {"format_id":"140","url":"https://cdn.test/140","ext":"m4a","vcodec":"none","acodec":"mp4a","protocol":"https"}]})");
  // The blanks around the address are part of the test: the program must receive it trimmed, as
  // the last argument checked below shows.
  auto r = page_call("extract_page", "  https://video.test/w  ", json::Value::parse(R"([["Cookie","c=1"],["Referer","r"]])"));
  ASSERT_TRUE(r.ok()) << r.error();
  const json::Value v = r.value();
  EXPECT_EQ(v["title"], "A <b>clip</b>");
  ASSERT_EQ(v["choices"].size(), 3u);
  // A reference into v, so v has to stay a named local for as long as split is used.
  const json::Value& split = v["choices"][0];
  std::vector<std::string> keys;
  for (auto it = split.begin(); it != split.end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order of the keys as well as their names, so moving a field in the
  // reply fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "detail", "audio_only", "kind", "url", "audio_url", "ext",
                                            "height", "size", "headers", "available"}));
  EXPECT_EQ(split["kind"], "split");
  EXPECT_EQ(split["audio_url"], "https://cdn.test/140");
  // Neither 137 nor 140 states a filesize, so the pair has no total and the field is null, not
  // zero.
  EXPECT_EQ(split["size"], nullptr);
  EXPECT_EQ(v["choices"][1]["kind"], "file");
  // Format 22 already holds its sound, so there is no second address to fetch.
  EXPECT_EQ(v["choices"][1]["audio_url"], nullptr);
  // The program gives http_headers as an object; the reply turns it into a list of name and value
  // pairs, the same shape the page sends.
  EXPECT_EQ(json::dump_compact(v["choices"][1]["headers"]), R"([["User-Agent","UA"]])");
  EXPECT_EQ(v["choices"][2]["audio_only"], true);
  // The Referer has its own option, while the Cookie is absent from the arguments, where other
  // processes could read it. "--config-locations -" makes the program read further options from
  // standard input, and "--" ends the options so that the address cannot be taken for one.
  EXPECT_EQ(fake.calls().back(),
            (std::vector<std::string>{"-J", "--no-playlist", "--no-warnings", "--no-progress", "--ignore-config",
                                      "--referer", "r", "--config-locations", "-", "--", "https://video.test/w"}));
  // The header travels as one line of configuration text, quoted so that it stays a single
  // argument.
  EXPECT_EQ(fake.inputs().back(), "--add-header 'Cookie:c=1'\n");
}

TEST_F(MediaCommands, ExtractPageFailures) {
  start();
  // No scheme: refused before the extractor is even looked at.
  auto bare = page_call("extract_page", "video.test/w");
  EXPECT_EQ(bare.error(), i18n::translate("en", "url.invalidScheme"));
  EXPECT_TRUE(fake.calls().empty());

  // A playlist is answered with the bare word "playlist", not with a translated sentence, even
  // though a formats key is present.
  fake.answer(R"({"_type":"playlist","formats":[]})");
  EXPECT_EQ(page_call("extract_page", "https://video.test/list").error(), "playlist");

  // Exit status 1 with text on the error stream: the "ERROR: " prefix and the line end are cut,
  // while the markup inside comes through unchanged.
  fake.answer("", 1, "ERROR: [site] <i>gone</i>\n");
  EXPECT_EQ(page_call("extract_page", "https://video.test/w").error(), "[site] <i>gone</i>");

  fake.answer(R"({"is_live":true})");
  EXPECT_EQ(page_call("extract_page", "https://video.test/w").error(), i18n::translate("en", "media.live"));

  fake.answer(R"({"title":"x"})");
  EXPECT_EQ(page_call("extract_page", "https://video.test/w").error(), i18n::translate("en", "yt.noVideo"));
}

TEST_F(MediaCommands, ExtractPageWithoutTheProgramReportsTheInstallation) {
  // Has to happen before start(), so that the program is already missing when the commands come
  // up.
  std::filesystem::remove(box / "local/tools/yt-dlp");
  start();
  // The tests' release folder is a closed loopback port.
  auto r = page_call("extract_page", "https://video.test/w");
  // rfind with position 0 is a prefix test; what follows the prefix depends on how the connection
  // failed, so it is left open.
  EXPECT_EQ(r.error().rfind("could not install yt-dlp: ", 0), 0u) << r.error();
  EXPECT_TRUE(fake.calls().empty());
}

// Five entries of which three survive. The second has an address without a scheme, so webpage_url
// replaces it, and its placeholder title becomes "video". The third is a nested playlist and the
// fourth is not http, so both are dropped. The fifth stays, its blank title also becoming "video".
const char* kPlaylist = R"({"_type":"playlist","title":"Road: trip?","entries":[
  {"url":"https://v.test/1","title":"One","duration":61.5},
  {"url":"//v.test/2","webpage_url":"https://v.test/watch?v=2","title":"[Private video]"},
  {"url":"https://v.test/3","_type":"playlist","title":"Nested"},
  {"url":"ftp://v.test/4","title":"No http"},
  {"url":"https://v.test/5","title":"   "}]})";

TEST_F(MediaCommands, ExtractPlaylistListsEntriesAndProposesAFolder) {
  initial.download_dir = (box / "Media").string();
  start();
  fake.answer(kPlaylist);
  auto r = page_call("extract_playlist", "https://v.test/list", json::Value::array());
  ASSERT_TRUE(r.ok()) << r.error();
  // The whole text is compared, so key order counts too. The title keeps its colon and question
  // mark; only the folder name goes through files::sanitize.
  EXPECT_EQ(r.text(), json::dump_compact(json::Value{
                          {"dir", (box / "Media" / files::sanitize("Road: trip?")).string()},
                          {"entries", json::Value::parse(R"([
                            {"duration":61.5,"title":"One","url":"https://v.test/1"},
                            {"duration":null,"title":"video","url":"https://v.test/watch?v=2"},
                            {"duration":null,"title":"video","url":"https://v.test/5"}])")},
                          {"title", "Road: trip?"}}));
  EXPECT_EQ(fake.calls().back()[1], "--flat-playlist");
  EXPECT_FALSE(std::filesystem::exists(box / "Media")) << "only proposed";
}

TEST_F(MediaCommands, ExtractPlaylistFolderFollowsCategoryFolders) {
  initial.category_folders = true;
  start();
  // Without a title the playlist is called "Playlist", and that name also becomes the last part of
  // the folder.
  fake.answer(R"({"_type":"playlist","entries":[{"url":"https://v.test/1"}]})");
  auto r = page_call("extract_playlist", "https://v.test/list");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["title"], "Playlist");
  const auto video = settings::category_of("video.mp4");
  ASSERT_TRUE(video);
  EXPECT_EQ(r.value()["dir"], (settings::category_dir(downloads, *video) / "Playlist").string());
  // Without this line the check above would still pass if category_dir simply gave back the
  // download folder.
  EXPECT_NE(r.value()["dir"], (downloads / "Playlist").string());
  EXPECT_EQ(r.value()["entries"][0]["title"], "video");
}

TEST_F(MediaCommands, ExtractPlaylistFailures) {
  start();
  fake.answer(R"({"title":"single video","formats":[]})");
  EXPECT_EQ(page_call("extract_playlist", "https://v.test/w").error(), i18n::translate("en", "yt.notPlaylist"));
  // One entry is a nested playlist and the other lacks a scheme, so nothing is left. That is an
  // empty playlist, a different error from not being a playlist at all.
  fake.answer(R"({"_type":"playlist","entries":[{"url":"https://v.test/3","_type":"playlist"},{"url":"v.test/x"}]})");
  EXPECT_EQ(page_call("extract_playlist", "https://v.test/w").error(), i18n::translate("en", "yt.emptyPlaylist"));
  // Null in place of the list counts as an unreadable response, not as a list without entries.
  fake.answer(R"({"_type":"playlist","entries":null})");
  EXPECT_EQ(page_call("extract_playlist", "https://v.test/w").error().rfind("unreadable response from yt-dlp: ", 0), 0u);
  // A failure without any error text has nothing to quote, so a general message is used.
  fake.answer("", 1);
  EXPECT_EQ(page_call("extract_playlist", "https://v.test/w").error(), "yt-dlp failed");
  EXPECT_EQ(page_call("extract_playlist", "nope").error(), i18n::translate("en", "url.invalidScheme"));
}

TEST_F(MediaCommands, InspectMedia) {
  server.add("/master.m3u8", Resource{.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"});
  // One segment of 2.5 seconds gives the duration and count expected below; the end tag is what
  // makes live false.
  server.add("/media.m3u8", Resource{.body = "#EXTM3U\n#EXTINF:2.5,\na.ts\n#EXT-X-ENDLIST\n"});
  server.add("/page.html", Resource{.body = "<html></html>"});
  start();
  auto master = page_call("inspect_media", server.url("/master.m3u8"));
  ASSERT_TRUE(master.ok()) << master.error();
  EXPECT_EQ(master.value()["kind"], "master");
  EXPECT_EQ(master.value()["master"]["variants"][0]["bandwidth"], 800000);
  auto media = page_call("inspect_media", server.url("/media.m3u8"), json::Value::array());
  ASSERT_TRUE(media.ok()) << media.error();
  EXPECT_EQ(media.text(), R"({"kind":"media","duration":2.5,"segments":1,"encrypted":false,"live":false})");
  EXPECT_EQ(page_call("inspect_media", server.url("/page.html")).error(), i18n::translate("en", "media.notHls"));
  EXPECT_EQ(page_call("inspect_media", "ftp://x/a.m3u8").error(), i18n::translate("en", "url.invalidScheme"));
  // headers null and [] send nothing extra.
  for (const auto& r : server.requests("/media.m3u8")) EXPECT_FALSE(r.header("Cookie"));
}

TEST_F(MediaCommands, SimplifyName) {
  start();
  // Both ends are trimmed: the leading "Regarder" and the trailing " - Site" go, and the film's
  // name remains.
  auto r = call("simplify_name", {{"title", "Regarder Le film - Site"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Le film");
  EXPECT_FALSE(call("simplify_name", json::Value::object()).ok());
}

}  // namespace
}  // namespace ondrix::testing
