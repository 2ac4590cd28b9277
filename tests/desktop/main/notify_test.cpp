/*
 * Checks the notifications built from JSON event payloads. Tables of payloads drive
 * finished_notification and threat_notification directly; the last test sends events through the
 * two listeners, with a real settings store and a Recorder in place of the notifier. The language
 * is shared by the whole process, so each test sets it through a Language object before it builds
 * a text.
 */
#include "apps/desktop/main/notify.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/i18n.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::main {
namespace {

// Sets the language for a scope and goes back to English at its end, whatever was set before, so a
// later test does not inherit French. It has to be a named object: a temporary would restore
// English at once.
struct Language {
  explicit Language(std::string_view tag) { i18n::set_language(tag); }
  ~Language() { i18n::set_language("en"); }
};

// A payload that parses gives a notification even when it is a bare string or null; nullopt is for
// text that is not valid JSON. Only the exact status "completed" counts as success, so "Completed"
// and true both give "Download failed". A filename that is missing or not text becomes "File",
// while an empty one stays empty.
TEST(Notify, FinishedDownloads) {
  const Language en("en");
  struct Case {
    std::string payload;
    std::optional<Notification> expected;
  } cases[] = {
      {R"({"filename":"a.zip","id":1,"status":"completed"})", Notification{"Download complete", "a.zip"}},
      {R"({"filename":"a.zip","id":1,"status":"error"})", Notification{"Download failed", "a.zip"}},
      // A failure names its reason; an empty or non-text one adds nothing.
      {R"({"error":"network: the server refused the connection","filename":"a.zip","id":1,"status":"error"})",
       Notification{"Download failed", "a.zip\nnetwork: the server refused the connection"}},
      {R"({"error":"network: timeout","status":"error"})", Notification{"Download failed", "File\nnetwork: timeout"}},
      {R"({"error":"","filename":"a.zip","status":"error"})", Notification{"Download failed", "a.zip"}},
      {R"({"error":7,"filename":"a.zip","status":"error"})", Notification{"Download failed", "a.zip"}},
      {R"({"error":"stale","filename":"a.zip","status":"completed"})", Notification{"Download complete", "a.zip"}},
      {R"({"filename":"a.zip","status":"Completed"})", Notification{"Download failed", "a.zip"}},
      {R"({"filename":"","status":"completed"})", Notification{"Download complete", ""}},
      {R"({"filename":null,"status":"completed"})", Notification{"Download complete", "File"}},
      {R"({"id":3,"status":"completed"})", Notification{"Download complete", "File"}},
      {R"({"filename":42,"status":"completed"})", Notification{"Download complete", "File"}},
      {R"({"filename":["a"],"status":true})", Notification{"Download failed", "File"}},
      {R"({"filename":"a <b> & c.zip","status":"completed"})", Notification{"Download complete", "a <b> & c.zip"}},
      {R"("completed")", Notification{"Download failed", "File"}},
      {R"(null)", Notification{"Download failed", "File"}},
      {R"({"filename":"a.zip",)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(finished_notification(c.payload, true), c.expected);
    // With the setting off, failures are silenced as well as successes.
    EXPECT_EQ(finished_notification(c.payload, false), std::nullopt) << "notifyOnComplete off";
  }
}

// The line break after the name stays even when there is no message to follow it: a.exe alone
// gives "a.exe\n". A message that is not text, such as 8, counts as none.
TEST(Notify, Threats) {
  const Language en("en");
  struct Case {
    std::string payload;
    std::optional<Notification> expected;
  } cases[] = {
      {R"({"filename":"a.exe","id":1,"message":"Eicar-Test-Signature"})",
       Notification{"Threat detected", "a.exe\nEicar-Test-Signature"}},
      {R"({"filename":"a.exe","id":1})", Notification{"Threat detected", "a.exe\n"}},
      {R"({"id":1,"message":"m"})", Notification{"Threat detected", "File\nm"}},
      {R"({"filename":7,"message":8})", Notification{"Threat detected", "File\n"}},
      {R"([1])", Notification{"Threat detected", "File\n"}},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(threat_notification(c.payload), c.expected);
  }
}

TEST(Notify, TextsFollowTheLanguageOfTheMoment) {
  const Language fr("fr");
  // The fallback name is translated along with the title, so "File" becomes "Fichier".
  EXPECT_EQ(finished_notification(R"({"status":"completed"})", true), (Notification{"Téléchargement terminé", "Fichier"}));
  EXPECT_EQ(finished_notification(R"({"status":"error"})", true), (Notification{"Échec du téléchargement", "Fichier"}));
  EXPECT_EQ(threat_notification(R"({})"), (Notification{"Menace détectée", "Fichier\n"}));
}

class Recorder : public Notifier {
 public:
  void show(Notification n) override { shown.push_back(std::move(n)); }
  std::vector<Notification> shown;
};

TEST(Notify, ListenersReadTheSettingAtEachEvent) {
  const Language en("en");
  testing::Sandbox box{"ondrix-notify"};
  settings::Settings s;
  settings::SettingsStore store(box / "settings.json", s);
  Recorder recorder;
  const std::string finished = R"({"filename":"a","status":"completed"})";
  const std::string threat = R"({"filename":"a","message":"m"})";
  notify_download_finished(store, recorder, finished);
  s.notify_on_complete = false;
  // The same finished event is sent before and after this change. A listener that kept the first
  // value would show both, and the recorder would hold three entries instead of two.
  store.replace(s);
  notify_download_finished(store, recorder, finished);
  notify_download_threat(recorder, threat);
  // A wrong count must end the test here, since the next lines index into the list.
  ASSERT_EQ(recorder.shown.size(), 2u);
  EXPECT_EQ(recorder.shown[0], (Notification{"Download complete", "a"}));
  EXPECT_EQ(recorder.shown[1], (Notification{"Threat detected", "a\nm"})) << "threats whatever the setting";
}

}  // namespace
}  // namespace ondrix::main
