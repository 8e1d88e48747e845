// Client-chosen values in log lines: escaped so they cannot start a line of their own, cut so one event
// cannot fill the log, and otherwise unchanged.
#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"

using kivo::log::client_value;
using kivo::log::kClientValueMax;
using kivo::log::patient_text;
using kivo::log::show_patient_text;

TEST(LogClientValue, EscapesWhatCouldEndOrHideALine) {
  struct Case {
    std::string value;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text 안녕하세요 😀", "plain text 안녕하세요 😀"},
      {R"(back\slash \n "quoted")", R"(back\slash \n "quoted")"},
      {"", ""},
      {"a\nb", R"(a\nb)"},
      {"a\r\nFake line", R"(a\r\nFake line)"},
      {"tab\there", R"(tab\there)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {"del\x7f", R"(del\x7f)"},
      {"nel\xc2\x85next", R"(nel\u0085next)"},
      {"c1\xc2\x9f", R"(c1\u009f)"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(ls\u2028ps\u2029)"},
      {"bad\xff\xfe", R"(bad\xff\xfe)"},
      {"cut\xe2\x80", R"(cut\xe2\x80)"},
      {"latin ÿ and U+00A0\xc2\xa0", "latin ÿ and U+00A0\xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_value(c.value), c.logged) << c.value;
}

TEST(LogClientValue, CutsLongValuesAndNotesTheirLength) {
  const std::string at_limit(kClientValueMax, 'a');
  EXPECT_EQ(client_value(at_limit), at_limit);

  const std::string over = at_limit + "b";
  EXPECT_EQ(client_value(over), at_limit + "… [1001 characters]");

  // Characters, not bytes: 1500 three-byte characters keep 1000 of them whole.
  std::string korean;
  for (int i = 0; i < 1500; ++i) korean += "가";
  std::string kept;
  for (std::size_t i = 0; i < kClientValueMax; ++i) kept += "가";
  EXPECT_EQ(client_value(korean), kept + "… [1500 characters]");

  // A 20 MB value gives a line of about a thousand characters, escapes and all.
  std::string huge(20 * 1024 * 1024, '\n');
  const std::string logged = client_value(huge);
  EXPECT_EQ(logged, [] {
    std::string s;
    for (std::size_t i = 0; i < kClientValueMax; ++i) s += "\\n";
    return s;
  }() + "… [20971520 characters]");
  EXPECT_EQ(logged.find('\n'), std::string::npos);
}

TEST(LogPatientText, ShownAsAClientValueOrOnlyItsLengthInCharacters) {
  show_patient_text(false);
  EXPECT_EQ(patient_text("두통이 있어요\n"), "[patient text, 8 characters]");
  EXPECT_EQ(patient_text(""), "[patient text, 0 characters]");
  show_patient_text(true);
  EXPECT_EQ(patient_text("두통이 있어요\n"), "두통이 있어요\\n");
}
