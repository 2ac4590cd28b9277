#include "media/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrix::names {
namespace {

struct Case {
  std::string title;
  std::string expected;
};

void check(const Case& c) { EXPECT_EQ(simplify_title(c.title), c.expected) << "title: \"" << c.title << '"'; }

TEST(SimplifyTitle, NothingUsableGivesVideo) {
  for (const auto& c : {Case{"", "video"}, Case{"   ", "video"}, Case{"---", "video"}, Case{"\u00a0\u3000\t", "video"},
                        Case{"(12)", "video"}, Case{"... | Site", "video"}}) {
    check(c);
  }
}

TEST(SimplifyTitle, CollapsesUnicodeWhitespace) {
  for (const auto& c : {Case{"  Ma   vid\u00e9o  ", "Ma vid\u00e9o"}, Case{"Ma\u00a0\u2003vid\u00e9o", "Ma vid\u00e9o"},
                        Case{"\tA\nB\r\nC", "A B C"}}) {
    check(c);
  }
}

TEST(SimplifyTitle, DropsOnlyANumericCounterInFront) {
  for (const auto& c : {Case{"(3) Title", "Title"}, Case{"(99+) Title", "Title"}, Case{"(+) Title", "Title"},
                        Case{"() Title", "() Title"}, Case{"(a1) Title", "(a1) Title"},
                        Case{"(3 Title", "(3 Title"}, Case{"Title (3)", "Title (3)"},
                        // Only the first ")" closes the counter.
                        Case{"(1)(2) Title", "(2) Title"}}) {
    check(c);
  }
}

TEST(SimplifyTitle, CutsShortSiteTailsFromTheRight) {
  for (const auto& c : {
           Case{"(3) Titre de la vid\u00e9o - Cha\u00eene | Site", "Titre de la vid\u00e9o"},
           Case{"Nom - Groupe - Site", "Nom"},
           Case{"Nom \u2013 Site", "Nom"},
           Case{"Nom \u2014 Site", "Nom"},
           Case{"Nom \u2022 Site", "Nom"},
           Case{"Nom :: Site", "Nom"},
           // The separator that starts furthest right goes first, whatever its table rank.
           Case{"A | B - Trois mots ici", "A"},
           // A tail with a digit stops the cuts, and what is left of it stays.
           Case{"\u00c9pisode - Partie 2", "\u00c9pisode - Partie 2"},
           Case{"Nom - Saison 2 | Site", "Nom - Saison 2"},
           Case{"Nom - un deux trois quatre", "Nom - un deux trois quatre"},
           Case{"Nom - un deux trois", "Nom"},
           Case{"Nom - abcdefghijklmnopqrstuvwxyz", "Nom - abcdefghijklmnopqrstuvwxyz"},
           Case{"Nom - abcdefghijklmnopqrstuvwxy", "Nom"},
           // 25 characters but more than 25 bytes: characters are counted, not bytes.
           Case{"Nom - \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                "Nom"},
           // Separators need their spaces.
           Case{"Nom-Site", "Nom-Site"},
       }) {
    check(c);
  }
}

TEST(SimplifyTitle, DropsOneLeadingWordWhenLongEnough) {
  for (const auto& c : {Case{"Regarder Le Film", "Le Film"}, Case{"REGARDER Le Film", "Le Film"},
                        Case{"Regarder abc", "Regarder abc"}, Case{"Regarder abcd", "abcd"},
                        Case{"Voir abcd", "abcd"}, Case{"Voir abc", "Voir abc"},
                        // At most one of the two goes.
                        Case{"Regarder voir le film", "voir le film"},
                        Case{"Voir regarder le film", "regarder le film"}}) {
    check(c);
  }
}

TEST(SimplifyTitle, DropsTrailingStreamingWordsOnceEachInOrder) {
  for (const auto& c : {Case{"Film en streaming gratuit", "Film"}, Case{"Film EN STREAMING", "Film"},
                        Case{"Abc gratuit", "Abc gratuit"}, Case{"Abcd gratuit", "Abcd"},
                        Case{"Film streaming en ligne gratuit", "Film streaming en ligne"},
                        Case{"Film en ligne", "Film"}, Case{"Film streaming", "Film"},
                        Case{"Film streaming gratuit", "Film streaming"}}) {
    check(c);
  }
}

TEST(SimplifyTitle, CapsAt120CharactersOnAWordBoundary) {
  const std::string letters(130, 'a');
  check({letters, std::string(120, 'a')});

  // "word " * 30 is 150 characters; the cut falls on the last space within the first 120.
  std::string spaced;
  for (int i = 0; i < 30; ++i) spaced += "word ";
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += (i ? " word" : "word");
  check({spaced, expected});

  // Characters, not bytes: 130 two-byte letters keep 120 of them, never half a letter.
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += "\u00e9";
  std::string kept;
  for (int i = 0; i < 120; ++i) kept += "\u00e9";
  check({accents, kept});

  // Exactly 120 characters stay whole even with spaces inside.
  const std::string exact = std::string(60, 'b') + " " + std::string(59, 'c');
  check({exact, exact});
}

TEST(SimplifyTitle, TrimsTrailingPunctuationUpToASpace) {
  for (const auto& c : {Case{"Titre -", "Titre"}, Case{"Titre...", "Titre"}, Case{"Titre . .", "Titre ."},
                        Case{"Titre,:|", "Titre"}, Case{"Titre !", "Titre !"}}) {
    check(c);
  }
}

TEST(SimplifyTitle, InvalidBytesBecomeReplacementCharacters) {
  check({std::string("Clip \xff\xfe ok"), "Clip \ufffd\ufffd ok"});
  // A cut UTF-8 sequence at the end is not left half-written.
  check({std::string("Clip \xc3"), "Clip \ufffd"});
}

}  // namespace
}  // namespace ondrix::names
