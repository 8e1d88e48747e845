#include "live/session_saving.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live/tag_keywords.h"
#include "platform/unicode.h"

namespace kivo::live {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AutoTags, TableOfScanTexts) {
  struct Case {
    std::string scan;
    std::string tags;
  };
  const Case cases[] = {
      {"두통과 어지러움 ", "두통,어지러움"},
      {"편두통 ", "두통,편두통"},
      {"아침에 기침 ", "기침,침"},
      // 변비 stands twice in the table and is taken twice.
      {"변비가 심해요 ", "변비,변비"},
      {"CT 촬영 ", "CT,촬영"},
      {"ct 촬영 ", "촬영"},
      {"mri x-ray covid ", "General"},
      {"MRI X-ray COVID COPD BMI ", "X-ray,MRI,COVID,COPD,BMI"},
      {"안녕하세요 ", "General"},
      {"", "General"},
      // Keywords of the SOAP note part (after the space) count as well, in table order.
      {"안녕하세요 S: 요통, 재활 권유", "요통,재활,재활"},
      {"대장내시경", "장,내시경,대장내시경"},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_tags(c.scan), c.tags) << c.scan;
}

// The tags as every keyword searched for in turn would give them (the way they were once found).
std::string tags_one_keyword_at_a_time(std::string_view scan, std::string_view more) {
  std::string tags;
  for (std::string_view keyword : TAG_KEYWORDS) {
    if (scan.find(keyword) == std::string_view::npos && more.find(keyword) == std::string_view::npos)
      continue;
    if (!tags.empty()) tags += ',';
    tags += keyword;
  }
  return tags.empty() ? "General" : tags;
}

// All keywords are found in one pass; the tags must be those of searching for each keyword on its own: for
// keywords inside others, sharing starts or ends, at the edges of a text, across the two texts (never
// joined), among bytes that are not UTF-8, and in long texts made of keyword pieces.
TEST(AutoTags, OnePassFindsWhatEachKeywordSearchedAloneFinds) {
  struct Case {
    std::string scan;
    std::string more;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"피부과", ""},
      {"피부", "과"},
      {"복", "통"},
      {"대장내시경 위내시경", ""},
      {"소화불량 소화 속쓰림", "S: 요통\nO: 압통"},
      {"수액치료를 받은 후 도수치료", "재활"},
      {"X-rayX선CTMRI", "COVID-19 COPD"},
      {"\xEB\xB3\xB5\xED\x86\xB5", ""},  // 복통 as bytes
      {"\xFF복\x80통\xC0 두\xED통", "\xE2\x82"},
      {"침뜸침뜸추나", "장장장"},
      {"콧물재채기인후통목아픔삼킴곤란", "이명청력시력"},
  };
  std::string all;
  for (std::string_view k : TAG_KEYWORDS) all.append(k);
  cases.push_back({all, ""});
  cases.push_back({"", all});
  // Long texts of keyword pieces (each keyword's bytes cut at a varying place) and whole keywords.
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int t = 0; t < 20; ++t) {
    std::string text;
    while (text.size() < 20000) {
      const std::string_view k = TAG_KEYWORDS[next() % TAG_KEYWORDS.size()];
      text.append(next() % 4 == 0 ? k : k.substr(0, next() % k.size()));
      if (next() % 5 == 0) text += ' ';
    }
    cases.push_back({text.substr(0, text.size() / 2), text.substr(text.size() / 2)});
  }
  for (const Case& c : cases)
    EXPECT_EQ(auto_tags(c.scan, c.more), tags_one_keyword_at_a_time(c.scan, c.more)) << c.scan.substr(0, 60);
}

TEST(AutoTags, TableShape) {
  EXPECT_EQ(TAG_KEYWORDS.size(), 251u);
  EXPECT_EQ(TAG_KEYWORDS.front(), "배아픔");
  EXPECT_EQ(TAG_KEYWORDS[8], "변비");
  EXPECT_EQ(TAG_KEYWORDS[78], "변비");
  EXPECT_EQ(TAG_KEYWORDS[110], "재활");
  EXPECT_EQ(TAG_KEYWORDS.back(), "재활");
}

TEST(SessionSummary, TableOfTranscripts) {
  const std::string sixty = repeat("가", 60);
  const std::string sixty_one = repeat("가", 61);
  const std::string cut = repeat("가", 58) + "…";
  struct Case {
    std::string text;
    std::string summary;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\n", ""},
      {"\u3000\u00a0 \n", ""},
      {"한 줄", "한 줄"},
      {"  첫 줄  \n둘째 줄", "첫 줄"},
      {"\n\n  \n셋째 줄부터\n다음", "셋째 줄부터"},
      {"\u3000전각 공백\u3000\n", "전각 공백"},
      {"\u00a0앞뒤\u00a0", "앞뒤"},
      {"윈도 줄\r\n다음", "윈도 줄"},
      {sixty, sixty},
      {sixty + "\n더", sixty},
      {sixty_one, cut},
      {"  " + sixty_one + "  \n", cut},
      {repeat("a", 61), repeat("a", 58) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(_make_session_summary(c.text), c.summary) << c.text;
  EXPECT_EQ(unicode::length(_make_session_summary(sixty_one)), 59u);
}

}  // namespace
}  // namespace kivo::live
