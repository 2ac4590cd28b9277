/*
 * Checks which link candidates are read out of raw HTML, including malformed markup. The table
 * compares the complete list for each page, so a missing, extra or misplaced candidate fails.
 * Entity decoding is tested by itself, and the last test uses the overload that hands each
 * candidate to a callback instead of returning a list.
 */
#include "apps/desktop/grabber/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrix::grabber {
namespace {

// An expected entry holds the tag, the decoded value and the link text; a stylesheet link has
// "stylesheet" in place of its tag.
struct ScanCase {
  const char* name;
  std::string page;
  std::vector<RawLink> expected;
};


// In the apostrophe case the quote opened in it's runs to done', so the > signs between them do
// not end the img tag. Its attributes are still split at blanks, which makes /b>x</a> a value of
// img. Link text stops at the next tag and is cut at 100 characters, not bytes: 98 letters and two
// of the three \xC3\xA9 remain.
const ScanCase kCases[] = {
    {"CaseOfNamesNotValues", R"(<A HREF="/Page.HTML">Go</A>)", {{"a", "/Page.HTML", "Go"}}},
    {"BlanksAroundEquals", "<img src = ' /x.png ' >", {{"img", "/x.png", ""}}},
    {"AttributeWithoutValueSkipped", "<img hidden src=a.png>", {{"img", "a.png", ""}}},
    {"SlashAfterUnquotedValueBelongs", "<img src=a/b/>", {{"img", "a/b/", ""}}},
    {"SelfClosingSlashApart", "<img src=a.png />", {{"img", "a.png", ""}}},
    {"GreaterThanInsideQuotes", R"(<a title="x>y" href="/q">t</a>)", {{"a", "/q", "t"}}},
    {"ApostropheInUnquotedValueRunsOn", "<img src=a.png alt=it's><a href=/b>x</a> done'> <a href=/c>",
     {{"img", "a.png", ""}, {"img", "/b>x</a>", ""}, {"a", "/c", ""}}},
    {"EmptyHashAndScriptSchemeDropped",
     R"x(<a href="">a</a><a href="#top">b</a><a href="javascript:go()">c</a><a href="JAVASCRIPT:x">d</a>)x",
     {{"a", "JAVASCRIPT:x", "d"}}},
    {"RepeatedAttributesAllKept", "<img src=1.png src=2.png data-src=3.png poster=4.png>",
     {{"img", "1.png", ""}, {"img", "2.png", ""}, {"img", "3.png", ""}, {"img", "4.png", ""}}},
    {"ScriptSrcThenContentHidden", R"(<script src="/s.js"></script><script>var a = "<a href=/no>";</script><a href=/yes>)",
     {{"script", "/s.js", ""}, {"a", "/yes", ""}}},
    {"UnclosedStyleHidesRest", "<style>a{} <a href=/no>", {}},
    {"CommentHidesTags", "<!-- <a href=/no> --><a href=/yes>", {{"a", "/yes", ""}}},
    {"ShortestComment", "<!--><a href=/yes>", {{"a", "/yes", ""}}},
    {"UnclosedCommentHidesRest", "<!-- <a href=/no>", {}},
    {"StylesheetAmongTokens", R"(<link REL="Alternate StyleSheet" href=/a.css><link rel=stylesheets href=/b.css>)",
     {{"stylesheet", "/a.css", ""}, {"link", "/b.css", ""}}},
    {"Srcset", R"(<img srcset="a.png 1x, , b.png 2x" data-srcset=" c.png 100w">)",
     {{"img", "a.png", ""}, {"img", "b.png", ""}, {"img", "c.png", ""}}},
    {"LinkTextCollapsedDecodedCut", "<a href=/x>  one \n two&amp;three  </a>", {{"a", "/x", "one two&three"}}},
    {"LinkTextOfNestedElementIsEmpty", "<a href=/x><span>inner</span></a>", {{"a", "/x", ""}}},
    {"LinkTextHundredCharacters", "<a href=/x>" + std::string(98, 'e') + "\xC3\xA9\xC3\xA9\xC3\xA9</a>",
     {{"a", "/x", std::string(98, 'e') + "\xC3\xA9\xC3\xA9"}}},
    {"AmpersandInQuery", "<a href='/p?a=1&amp;b=2'>", {{"a", "/p?a=1&b=2", ""}}},
    {"BlankAfterLessThan", "< a href=/x>", {{"", "/x", ""}}},
    {"ClosingTagWithAttributes", "</a href=/x>", {{"", "/x", ""}}},
    {"UnterminatedQuotedValue", R"(<a href="/x)", {{"a", "/x", ""}}},
    {"EmptyNameReadsValue", "<img =x.png src=y.png>", {{"img", "y.png", ""}}},
    {"UnicodeBlanksTrimmed", "<img src=\"\xC2\xA0/x.png\xE3\x80\x80\">", {{"img", "/x.png", ""}}},
    {"OtherAttributesIgnored", "<form action=/post><a data-href=/no>", {}},
};

TEST(ScanLinks, Table) {
  for (const auto& c : kCases) EXPECT_EQ(scan_links(c.page), c.expected) << c.name << ": " << c.page;
}

// The replacements run one after another over the whole text, with &amp; before &lt; and &quot;.
// So &amp;lt; becomes &lt; and then <, while &amp;amp; stops at &amp; because that pass is not
// repeated. Entities outside the handled set, such as &nbsp; and &#60;, stay as they are.
TEST(DecodeEntities, InTurn) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&amp;b", "a&b"},      {"&#38;", "&"},       {"&quot;x&#39;", "\"x'"}, {"&lt;&gt;", "<>"},
      {"&amp;lt;", "<"},       {"&amp;quot;", "\""}, {"&nbsp;&#60;", "&nbsp;&#60;"},
      {"&amp;amp;", "&amp;"},  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_entities(in), out) << in;
}

TEST(ScanLinksSink, HandsCandidatesOverAsFound) {
  std::vector<std::string> seen;
  // The callback receives each link as an rvalue and may take it over.
  scan_links("<a href=1><a href=2>", [&](RawLink&& l) { seen.push_back(l.value); });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace ondrix::grabber
