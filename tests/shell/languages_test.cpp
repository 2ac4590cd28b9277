#include "shell/languages.hpp"

#include <gtest/gtest.h>

namespace ondrix::shell {
namespace {

struct Case {
  std::vector<std::string> preferred;
  std::vector<std::string> expected;
};

TEST(WebLanguages, FirstServedLanguageComesFirst) {
  const std::vector<Case> cases = {
      {{"pt_PT", "de"}, {"pt-PT", "de"}},           // pt-PT finds pt-BR by its primary part
      {{"gd", "de"}, {"de", "gd"}},                 // no catalogue for gd
      {{"gd", "xx_YY", "zh_TW"}, {"zh-TW", "gd", "xx-YY"}},
      {{"en_US", "fr"}, {"en-US", "fr"}},
      {{"gd"}, {"gd"}},                             // none served: order kept
      {{}, {}},
      {{"de_AT", "de_AT", "de"}, {"de-AT", "de"}},  // repeated tags once
  };
  for (const Case& c : cases) EXPECT_EQ(web_languages(c.preferred), c.expected) << ::testing::PrintToString(c.preferred);
}

}  // namespace
}  // namespace ondrix::shell
