// The text rules of SOAP note generation: the language directive for the requested output language, the
// instruction context that goes to the cloud service with the transcript, the split of a corrected
// transcript off the cloud's answer, and the message of a cloud error answer. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace kivo::records_api {

// The language directives, by the exact `language` value (letter case counts).
struct LanguageDirective {
  std::string_view language;
  std::string_view directive;
};
inline constexpr LanguageDirective LANG_INSTRUCTIONS[] = {
    {"ko",
     "★출력 언어: 반드시 한국어로만 작성하세요. 영어 단어·약어를 쓰지 말고 모든 항목(제목 포함)을 "
     "한국어로 쓰세요."},
    {"ko_en", "★출력 언어: 한국어로 작성하되 핵심 의학용어·약물명만 영어를 병기하세요."},
    {"en", "★Output language: Write the ENTIRE SOAP note in English only. Do not use Korean."},
};

inline constexpr const char* DEFAULT_LANGUAGE = "ko_en";

// The cloud service is asked to put these on lines of their own: the corrected transcript follows
// CORRECTION_MARK_T, the SOAP note follows CORRECTION_MARK_S.
inline constexpr std::string_view CORRECTION_MARK_T = "===교정본===";
inline constexpr std::string_view CORRECTION_MARK_S = "===SOAP===";

// Asks for the corrected transcript first, then the note, between the two markers. Eight lines, no line
// feed after the last.
inline constexpr std::string_view CORRECTION_DIRECTIVE =
    "★먼저 전사 교정, 그다음 SOAP 을 작성하세요. 아래 형식을 정확히 지키세요.\n"
    "\n"
    "===교정본===\n"
    "(대화 전사를 그대로 옮기되 음성인식 오탈자만 고칩니다. 특히 의학용어·약물명·\n"
    "검사명을 문맥에 맞게 바로잡습니다. 예: 편두염→편도염, 아세트아미노팬→아세트아미노펜.\n"
    "문장을 합치거나 나누지 말고, 내용을 요약·추가·삭제하지 마세요. 문장 수를 그대로 유지하세요.)\n"
    "===SOAP===\n"
    "(여기에 SOAP 노트를 작성합니다.)";

// The directive for `language`: "ko", "ko_en" and "en" have their own; any other value, null included,
// gets the "ko_en" one.
std::string_view language_directive(const Json& language);

// The context sent with the transcript. `context` is the request's text as given (never trimmed by
// itself), `extra_context` already trimmed; each join below trims what it produces:
//   extra context given:   context = trim(extra + "\n\n" + context)
//   correction asked for:  context = trim(CORRECTION_DIRECTIVE + "\n\n" + context)
//   context non-empty:     directive + "\n\n" + context + "\n\n" + directive
//   otherwise:             the directive alone
std::string build_soap_context(std::string_view directive, std::string_view context,
                               std::string_view extra_context, bool correct);

// Splits the cloud's note text into (corrected transcript, note). Without CORRECTION_MARK_S the text is
// the note, unchanged. Otherwise the part before the first CORRECTION_MARK_S, without any
// CORRECTION_MARK_T and trimmed, is the corrected transcript (none when empty), and the trimmed part after
// it is the note; when that part is empty, the whole text without either marker, trimmed, is the note and
// there is no corrected transcript. Markers after the first CORRECTION_MARK_S stay in the note.
std::pair<std::optional<std::string>, std::string> _split_correction(std::string_view text);

// {msg} of "Server Error: {msg}" for a cloud answer other than 200: the `error` member of a JSON map body
// (its JSON text when it is no text), the raw body when the map has none or a null one, "HTTP {status}" when
// the body is not a JSON map.
std::string cloud_error_message(int status, const std::string& body);

}  // namespace kivo::records_api
