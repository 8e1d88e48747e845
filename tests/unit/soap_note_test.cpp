#include "records_api/soap_note.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo::records_api {
namespace {

const std::string T = "===교정본===";
const std::string S = "===SOAP===";

struct SplitCase {
  const char* name;
  std::string text;
  std::optional<std::string> corrected;
  std::string note;
};

TEST(SplitCorrection, Table) {
  const SplitCase cases[] = {
      {"no SOAP marker: the text unchanged", "  A\n" + T + "\nB  ", std::nullopt, "  A\n" + T + "\nB  "},
      {"both markers", T + "\nA\n" + S + "\nB", "A", "B"},
      {"both markers, white space trimmed (ideographic space too)",
       "\u3000" + T + "\n A \n" + S + "\n\tB\u3000\n", "A", "B"},
      {"only white space after the SOAP marker", "A" + S + " \n\u3000", std::nullopt, "A"},
      {"markers and white space only", T + "\n \n" + S + "\n", std::nullopt, ""},
      {"SOAP marker first", S + "\n  B\n", std::nullopt, "B"},
      {"transcript marker repeated before the cut", T + "A" + T + "B\n" + S + "N", "AB", "N"},
      {"markers after the first SOAP marker stay in the note", T + "A\n" + S + "\nB\n" + S + "\n" + T + "C",
       "A", "B\n" + S + "\n" + T + "C"},
      {"empty tail: every marker goes from the whole text", "X" + T + "Y" + S + "  ", std::nullopt, "XY"},
      {"empty head gives no corrected transcript", T + " \n" + S + "B", std::nullopt, "B"},
      {"text of the marker alone", S, std::nullopt, ""},
      {"empty text", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [corrected, note] = _split_correction(c.text);
    EXPECT_EQ(corrected, c.corrected);
    EXPECT_EQ(note, c.note);
  }
}

TEST(SoapContext, Table) {
  const std::string D = "DIR";
  const std::string K(CORRECTION_DIRECTIVE);
  struct Case {
    const char* name;
    std::string context;
    std::string extra;  // as the route hands it over: already trimmed
    bool correct;
    std::string sent;
  } cases[] = {
      {"nothing: the directive alone", "", "", false, D},
      {"context: directive before and after", "C", "", false, D + "\n\nC\n\n" + D},
      {"context of spaces only is not empty and is not trimmed", "   ", "", false, D + "\n\n   \n\n" + D},
      {"context untrimmed without joins", " C \n", "", false, D + "\n\n C \n\n\n" + D},
      {"extra context alone", "", "E", false, D + "\n\nE\n\n" + D},
      {"extra context joined ahead, the join trimmed", " C \n", "E", false, D + "\n\nE\n\n C\n\n" + D},
      {"extra context with spaces-only context", "  ", "E", false, D + "\n\nE\n\n" + D},
      {"correction alone", "", "", true, D + "\n\n" + K + "\n\n" + D},
      {"correction with context", "C\u3000", "", true, D + "\n\n" + K + "\n\nC\n\n" + D},
      {"everything", "\u3000C \n", "E", true, D + "\n\n" + K + "\n\nE\n\n\u3000C\n\n" + D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_soap_context(D, c.context, c.extra, c.correct), c.sent);
  }
}

TEST(SoapContext, LanguageDirectiveByExactValue) {
  const std::string ko =
      "★출력 언어: 반드시 한국어로만 작성하세요. 영어 단어·약어를 쓰지 말고 모든 항목(제목 포함)을 한국어로 "
      "쓰세요.";
  const std::string ko_en = "★출력 언어: 한국어로 작성하되 핵심 의학용어·약물명만 영어를 병기하세요.";
  const std::string en = "★Output language: Write the ENTIRE SOAP note in English only. Do not use Korean.";
  EXPECT_EQ(language_directive(Json("ko")), ko);
  EXPECT_EQ(language_directive(Json("ko_en")), ko_en);
  EXPECT_EQ(language_directive(Json("en")), en);
  for (const Json& other : {Json("EN"), Json("ja"), Json(""), Json(nullptr), Json(3), Json(true)})
    EXPECT_EQ(language_directive(other), ko_en) << other.dump();
}

TEST(CloudErrorMessage, Table) {
  struct Case {
    int status;
    std::string body;
    std::string msg;
  } cases[] = {
      {401, R"({"error": "토큰 만료"})", "토큰 만료"},
      {500, R"({"detail": "x"})", R"({"detail": "x"})"},
      {500, R"({"error": null, "detail": "x"})", R"({"error": null, "detail": "x"})"},
      {400, R"({"error": {"code": 7}})", R"({"code":7})"},
      {502, "<html>Bad gateway</html>", "HTTP 502"},
      {503, "", "HTTP 503"},
      {500, R"(["error"])", "HTTP 500"},
      {500, R"("error")", "HTTP 500"},
      {201, "{\"error\": \"odd\"}", "odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error_message(c.status, c.body), c.msg) << c.body;
}

}  // namespace
}  // namespace kivo::records_api
