/*
 * Checks the sentences that media and yt-dlp errors show to the user. Tables pair an error value
 * with its expected English and French texts, and one template helper asks the same value for its
 * text under both languages. The language is a setting shared by the tests, so it is chosen before
 * text() is called and the fixture puts French back afterwards. The remaining tests compare error
 * values with each other and show that a value built under one language speaks the one in force
 * when it is displayed.
 */
#include "media/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/i18n.hpp"
#include "media/ytdlp.hpp"

namespace ondrix::media {
namespace {

class MediaErrorText : public ::testing::Test {
 protected:
  // The language outlives the test that set it. Without this, the tests that run later in the same
  // program would start in whatever language was left, German after the last test here.
  void TearDown() override { i18n::set_language("fr"); }
};

// The member order is the order of the braces in the tables: label, English, French. The label
// only names the row in a failure.
struct Case {
  std::string name;
  std::string en, fr;
};

// An error of either kind with its English and French texts.
template <class E>
struct Translated {
  // A template because media::Error and ytdlp::Error are separate types; text() is all that the
  // helper asks of them.
  E error;
  Case texts;
};

template <class E>
void expect_texts(const std::vector<Translated<E>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.name);
    // The same object is asked twice, with the language switched in between, so a text fixed at
    // construction would fail one of the two checks.
    i18n::set_language("en");
    EXPECT_EQ(c.error.text(), c.texts.en);
    i18n::set_language("fr");
    EXPECT_EQ(c.error.text(), c.texts.fr);
  }
}

TEST_F(MediaErrorText, EveryCaseInEnglishAndFrench) {
  // Text from the system or the server side stays as it came, while the words around it are
  // translated, down to the French blank before a colon: "network: X" against "réseau : X". A
  // status gives the same sentence whether it comes from the engine or from the playlist fetch,
  // with its own number in it.
  const std::vector<Translated<Error>> cases{
      {Error::engine(engine::Error::short_read()),
       {"Engine", "connection lost before the end of the segment", "connexion coupée avant la fin du segment"}},
      {Error::engine(engine::Error::status(410)), {"Engine status", "the server responded 410", "le serveur a répondu 410"}},
      {Error::network("Couldn't connect"), {"Network", "network: Couldn't connect", "réseau : Couldn't connect"}},
      {Error::disk("No space left on device"),
       {"Disk", "disk: No space left on device", "disque : No space left on device"}},
      {Error::status(404), {"Status", "the server responded 404", "le serveur a répondu 404"}},
      {Error::of(Error::Kind::Encrypted),
       {"Encrypted", "encrypted stream (copy protection): not supported",
        "flux chiffré (protection anti-copie) : non pris en charge"}},
      {Error::of(Error::Kind::Live),
       {"Live", "live broadcast: not supported yet", "diffusion en direct : non prise en charge pour l'instant"}},
      {Error::of(Error::Kind::NoVariant),
       {"NoVariant", "no downloadable quality in this stream", "aucune qualité téléchargeable dans ce flux"}},
      {Error::of(Error::Kind::SeparateAudio),
       {"SeparateAudio",
        "every quality has separate picture and sound: choose the quality from the video's Ondrix menu",
        "toutes les qualités ont l'image et le son séparés : choisissez la qualité depuis le menu Ondrix de la "
        "vidéo"}},
      {Error::of(Error::Kind::EmptyPlaylist),
       {"EmptyPlaylist", "the server returned an empty playlist (address expired or reserved for the site's player)",
        "le serveur a renvoyé une liste de lecture vide (adresse expirée ou réservée au lecteur du site)"}},
      {Error::of(Error::Kind::NestedMaster),
       {"NestedMaster", "the chosen quality points to another list of qualities: stream not supported",
        "la qualité choisie renvoie vers une autre liste de qualités : flux non pris en charge"}},
      {Error::playlist(PlaylistError::not_hls()),
       {"Playlist NotHls", "this is not an HLS playlist", "ce n'est pas une liste de lecture HLS"}},
      // The address as the playlist wrote it, blanks included.
      {Error::playlist(PlaylistError::bad_uri(" http://[x ")),
       {"Playlist BadUri", "invalid address in the playlist:  http://[x ",
        "adresse invalide dans la liste :  http://[x "}},
      {Error::playlist(PlaylistError::too_long(200000)),
       {"Playlist TooLong", "playlist too long: more than 200000 addresses",
        "liste de lecture trop longue : plus de 200000 adresses"}},
      // Two translated layers around the system's text, or around the merge's own English text.
      {Error::mux(mux::Error::io("Input/output error")),
       {"Mux Io", "merging picture + sound: disk: Input/output error",
        "assemblage image + son : disque : Input/output error"}},
      {Error::mux(mux::Error::unsupported("multi-track fragment")),
       {"Mux Unsupported", "merging picture + sound: unsupported MP4 file (multi-track fragment)",
        "assemblage image + son : fichier MP4 non pris en charge (multi-track fragment)"}},
  };
  expect_texts(cases);
}

TEST_F(MediaErrorText, PlaylistErrorsAlone) {
  i18n::set_language("en");
  EXPECT_EQ(PlaylistError::not_hls().text(), "this is not an HLS playlist");
  EXPECT_EQ(PlaylistError::bad_uri("a b").text(), "invalid address in the playlist: a b");
  // The short factories must build the same value as wrapping a PlaylistError by hand, since
  // callers compare errors with ==.
  EXPECT_EQ(Error::not_hls(), Error::playlist(PlaylistError::not_hls()));
  EXPECT_EQ(Error::bad_uri("x").playlist_error(), PlaylistError::bad_uri("x"));
  EXPECT_NE(Error::not_hls(), Error::bad_uri(""));  // an empty address is still BadUri
  EXPECT_EQ(Error::bad_uri("").text(), "invalid address in the playlist: ");
}

TEST_F(MediaErrorText, ExtractorErrorsInEnglishAndFrench) {
  // The "Other" row has one text for both languages: the tool's own message is passed on without a
  // prefix or a translation.
  const std::vector<Translated<ytdlp::Error>> cases{
      {ytdlp::Error::install("HTTP 500"),
       {"Install", "could not install yt-dlp: HTTP 500", "installation de yt-dlp impossible : HTTP 500"}},
      {ytdlp::Error::checksum(),
       {"Checksum", "invalid yt-dlp checksum: download refused",
        "empreinte de yt-dlp invalide : téléchargement refusé"}},
      {ytdlp::Error::other("ERROR: Unsupported URL"),
       {"Other", "ERROR: Unsupported URL", "ERROR: Unsupported URL"}},
      {ytdlp::Error::timeout(),
       {"Timeout", "timed out while analyzing the page", "délai dépassé lors de l'analyse de la page"}},
      {ytdlp::Error::playlist(),
       {"Playlist", "this address is a playlist: use “Whole playlist”",
        "cette adresse est une liste de lecture : utilisez « Playlist entière »"}},
      {ytdlp::Error::live(),
       {"Live", "live broadcast: not supported yet", "diffusion en direct : non prise en charge pour l'instant"}},
  };
  expect_texts(cases);
}

// The text is made when shown: one value, two languages.
TEST_F(MediaErrorText, ValueShownAfterALanguageChange) {
  // Both values are built while English is active and are then read under other languages without
  // being rebuilt.
  i18n::set_language("en");
  const Error e = Error::status(503);
  const Error live = Error::of(Error::Kind::Live);
  EXPECT_EQ(e.text(), "the server responded 503");
  i18n::set_language("fr");
  EXPECT_EQ(e.text(), "le serveur a répondu 503");
  EXPECT_EQ(live.text(), "diffusion en direct : non prise en charge pour l'instant");
  // The German wording is not pinned down. It only has to differ from the French and the English,
  // so falling back to either of them would fail.
  i18n::set_language("de");
  EXPECT_NE(live.text(), "diffusion en direct : non prise en charge pour l'instant");
  EXPECT_NE(live.text(), "live broadcast: not supported yet");
}

}  // namespace
}  // namespace ondrix::media
