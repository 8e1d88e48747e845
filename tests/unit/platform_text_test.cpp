// The small text codecs everything else stands on: stored JSON text, base64, Unicode trimming.
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/unicode.h"

using kivo::Json;

TEST(PythonJson, WritesSeparatorsAndEscapesLikeTheStoredFormat) {
  struct Case {
    Json value;
    bool ascii;
    std::string text;
  };
  const Case cases[] = {
      {Json::array({"/d/a.wav", "/d/b.wav"}), true, R"(["/d/a.wav", "/d/b.wav"])"},
      {Json::array({"/녹음/a"}), true, R"(["/\ub179\uc74c/a"])"},
      {Json::array({"😀"}), true, R"(["\ud83d\ude00"])"},
      {Json::array({"q\"b\\"}), true, R"(["q\"b\\"])"},
      {Json::array({"line\nnext\t\x01"}), true, R"(["line\nnext\t\u0001"])"},
      {Json::parse(R"({"b":1,"a":[true,null,2.5],"한":"글"})"), false,
       R"({"b": 1, "a": [true, null, 2.5], "한": "글"})"},
      {Json::array(), true, "[]"},
      {Json::object(), false, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::python_json(c.value, c.ascii), c.text);
}

// The streamed text is the written one, whatever the pieces it is read in; texts longer than a part
// (64 KiB) are split only between characters.
TEST(PythonJson, StreamedTextIsTheWrittenOne) {
  std::string long_text;
  while (long_text.size() < 200000) long_text += "환자 \"기록\" 😀 \n a";
  const Json values[] = {
      Json::object(),
      Json::parse(R"({"transcript": "두통", "context": "", "language": null, "n": [1, 2.5, {"k": "v"}]})"),
      Json{{"transcript", long_text}, {"context", long_text + "x"}, {"language", "ko"}},
      Json::array({long_text, 1}),
      Json(long_text),
      Json(42),
  };
  for (const Json& value : values) {
    for (bool ascii : {true, false}) {
      const std::string whole = kivo::python_json(value, ascii);
      EXPECT_EQ(kivo::PythonJsonStream::size_of(value, ascii), whole.size());
      for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        if (piece == 1 && whole.size() > 10000) continue;  // one character at a time only for the short ones
        kivo::PythonJsonStream stream(value, ascii);
        std::string got;
        std::string buffer(piece, '\0');
        while (const std::size_t n = stream.read(buffer.data(), piece)) got.append(buffer, 0, n);
        EXPECT_TRUE(got == whole) << "ascii " << ascii << ", pieces of " << piece << ": "
                                  << got.substr(0, 60);
      }
    }
  }
}

TEST(PythonJson, OutputReadsBackAsTheSameValue) {
  Json v = Json::array({"/data/환자 1/audio_1.wav.kivo", "quote\" and \\", "emoji 😀"});
  EXPECT_EQ(Json::parse(kivo::python_json(v, true)), v);
  EXPECT_EQ(Json::parse(kivo::python_json(v, false)), v);
}

TEST(ParseJson, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::size_t limit = kivo::kMaxJsonDepth;
  EXPECT_EQ(kivo::parse_json(nested(limit)), Json::parse(nested(limit)));
  EXPECT_EQ(kivo::parse_json(R"({"a": [1, {"b": "c"}]})"), Json::parse(R"({"a": [1, {"b": "c"}]})"));
  for (std::size_t depth : {limit + 1, std::size_t{1000000}}) {
    EXPECT_THROW(kivo::parse_json(nested(depth)), std::invalid_argument) << depth;
    EXPECT_TRUE(kivo::parse_json(nested(depth), false).is_discarded()) << depth;
  }
  EXPECT_THROW(kivo::parse_json("[1,"), Json::parse_error);
  EXPECT_TRUE(kivo::parse_json("[1,", false).is_discarded());
}

// Long texts are decoded outside nlohmann's lexer; what they decode to, and which of them are refused, must
// be exactly what nlohmann makes of the same document. Each piece is repeated into a text of 100 KB and
// placed as a value, as a key, and beside short texts.
TEST(ParseJson, LongTextsReadAsNlohmannReadsThem) {
  const std::string pieces[] = {
      "plain ascii ",
      "환자 기록 ",
      "emoji \xF0\x9F\x98\x80 ",
      R"(\" \\ \/ \b \f \n \r \t )",
      R"(\u0041\u00e9\u00C9\uac00 )",
      R"(\uD83D\uDE00 )",
      "del \x7F ",
      R"(\uD83D)",
      R"(\uDE00)",
      R"(\uD83D\u0041)",
      R"(\x)",
      R"(\u12)",
      "\x01",
      "\xC0\x80",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\x80",
      "\xE2\x82",
      "tab\tinside",
      "\\",
      R"(a\)",
  };
  const auto repeated = [](const std::string& piece) {
    std::string text;
    while (text.size() < 100000) text += piece;
    return text;
  };
  for (const std::string& piece : pieces) {
    const std::string text = repeated(piece);
    const std::string documents[] = {
        "{\"k\": \"" + text + "\"}",
        "{\"" + text + "\": 1, \"b\": [\"short\", \"" + text + "\", \"x\"], \"c\": \"\\\"\"}",
        "[\"" + text + "\", \"" + text + "\"]",
        "{\"k\": \"" + text + "\", \"k\": \"last\"}",
        "[\"" + text + "\" 1]",
        "\"" + text,
    };
    for (const std::string& doc : documents) {
      const Json expected = Json::parse(doc, nullptr, false);
      const Json got = kivo::parse_json(doc, false);
      EXPECT_EQ(got.is_discarded(), expected.is_discarded()) << piece << " in " << doc.substr(0, 40);
      if (!expected.is_discarded()) {
        EXPECT_EQ(got, expected) << piece;
      }
    }
  }
}

// Large maps find their members through an index of their own; the members, their order and the reading of a
// key given twice (its first place, its last value) must stay nlohmann's, on either side of the size where
// the index starts and inside lists and other maps.
TEST(ParseJson, MapsWithManyKeysReadAsNlohmannReadsThem) {
  const auto map = [](std::size_t keys, const std::string& then) {
    std::string doc = "{";
    for (std::size_t i = 0; i < keys; ++i)
      doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return doc + then + "}";
  };
  std::vector<std::string> documents;
  for (std::size_t keys : {1, 14, 15, 16, 17, 63, 64, 65, 1000, 5000}) {
    documents.push_back(map(keys, R"("end": true)"));
    documents.push_back(map(keys, R"("k0": "again", "k0": [1], "end": {"k0": 0, "k0": 1})"));
    documents.push_back(map(keys, "\"k" + std::to_string(keys - 1) + R"(": null, "new": 2)"));
    documents.push_back("[" + map(keys, R"("x": 1)") + ", " + map(keys, R"("k1": {"k1": 2}, "x": 3)") + "]");
  }
  // A nested map with many keys, then keys again in the map around it.
  documents.push_back(R"({"a": 1, "inner": )" + map(2000, R"("a": 9)") + R"(, "a": 2, "b": 3, "inner": 0})");
  // Keys that differ only past a long shared start, and an empty key.
  std::string similar = "{";
  for (int i = 0; i < 300; ++i)
    similar += "\"" + std::string(200, 'p') + std::to_string(i % 150) + "\": " + std::to_string(i) + ", ";
  documents.push_back(similar + R"("": 1, "": 2})");
  for (const std::string& doc : documents) {
    const Json expected = Json::parse(doc);
    const Json got = kivo::parse_json(doc);
    EXPECT_EQ(got, expected) << doc.substr(0, 80);
    EXPECT_EQ(got.dump(), expected.dump()) << doc.substr(0, 80);  // the same keys in the same order
  }
}

// Short documents are read in one pass of our own; what each reads as, and which are refused, must be
// what nlohmann makes of it: a table of the edges, then documents cut or changed at random places.
TEST(ParseJson, ShortDocumentsReadAsNlohmannReadsThem) {
  std::vector<std::string> documents = {
      R"(["bridge_interim",{"text":"r1:1735689600000.5:12:xxxx"}])",
      " \t\r\n[ 1 , -2 , 0 , -0 , true , false , null , \"\" , { } , [ ] ] \n",
      R"({"a":1,"b":{"a":2,"a":[3]},"a":"again","":0,"":{}})",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "1.5",
      "-0.0",
      "1e3",
      "1E-3",
      "2.",
      ".5",
      "01",
      "-01",
      "-",
      "+1",
      "00",
      "0x10",
      "1 2",
      "[1]]",
      "{}}",
      R"("plain")",
      R"("\" \\ \/ \b \f \n \r \t")",
      R"("\u0041\u00e9\uD83D\uDE00")",
      R"("\uD83D")",
      R"("\uDE00")",
      R"("\x")",
      R"("\u12")",
      "\"\x7F\"",
      "\"\x01\"",
      "\"tab\tinside\"",
      "\"\xC3\xA9\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\x80\"",
      "\"\xE2\x82\"",
      R"("a\)",
      "\"a\\",
      "\"",
      "",
      " ",
      "[",
      "]",
      "{",
      R"({"a"})",
      R"({"a":})",
      R"({"a":1,})",
      "[1,]",
      "[,1]",
      R"({1:2})",
      R"({"a" 1})",
      "tru",
      "truex",
      "nul",
      "[true,fals]",
      "NaN",
      "[null",
      R"(["a" "b"])",
      "\xEF\xBB\xBF[1]",
      "[1]\x00",
      "/*c*/[1]",
      R"({"k":"v"} )",
  };
  std::mt19937 random(7);
  const std::string alphabet = "[]{}\",:0123456789-.eEtrufalsn \\u\x7F\xC3\xA9";
  const std::vector<std::string> seeds(documents.begin(), documents.begin() + 3);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = seeds[random() % seeds.size()];
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      const std::size_t at = random() % (doc.size() + 1);
      switch (random() % 3) {
        case 0:
          doc.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          doc = doc.substr(0, at);
      }
    }
    documents.push_back(doc);
  }
  for (const std::string& doc : documents) {
    const Json expected = Json::parse(doc, nullptr, false);
    const Json got = kivo::parse_json(doc, false);
    ASSERT_EQ(got.is_discarded(), expected.is_discarded()) << doc;
    if (expected.is_discarded()) {
      EXPECT_THROW(kivo::parse_json(doc), Json::exception) << doc;
      continue;
    }
    EXPECT_EQ(got, expected) << doc;
    EXPECT_EQ(got.type(), expected.type()) << doc;  // 1 stays unsigned, -1 signed
    EXPECT_EQ(got.dump(), expected.dump()) << doc;  // keys in the same order
  }
}

// A text of many tiny values makes many times its size in values: what the parse builds is charged as it
// grows, and a refused charge stops it, whatever allow_exceptions says.
TEST(ParseJson, ChargesWhatItBuildsAndStopsWhereTheChargeIsRefused) {
  std::string zeros = "[";
  for (int i = 0; i < 1000000; ++i) zeros += "0,";
  zeros += "0]";
  const std::string text = R"({"k": ")" + std::string(3 << 20, 'a') + R"(", "n": 1})";
  struct Case {
    const std::string* doc;
    std::uint64_t at_least;  // what the values hold beyond any doubt
  };
  for (const Case& c : {Case{&zeros, 1000000 * sizeof(Json)}, Case{&text, 3u << 20}}) {
    std::uint64_t last = 0;
    kivo::ParseCharge open{[&](std::uint64_t bytes) {
      EXPECT_GT(bytes, last);
      last = bytes;
      return true;
    }};
    EXPECT_EQ(kivo::parse_json(*c.doc, true, kivo::BigWholeNumbers::kAsFloat, &open), Json::parse(*c.doc));
    EXPECT_FALSE(open.refused);
    EXPECT_GE(last, c.at_least);
    for (bool allow_exceptions : {true, false}) {
      kivo::ParseCharge tight{[&](std::uint64_t bytes) { return bytes <= c.at_least / 2; }};
      EXPECT_TRUE(
          kivo::parse_json(*c.doc, allow_exceptions, kivo::BigWholeNumbers::kAsFloat, &tight).is_discarded());
      EXPECT_TRUE(tight.refused);
    }
  }
}

TEST(ParseJson, KeepsWholeNumbersBeyond64BitsExactlyWhenToldTo) {
  struct Case {
    std::string text;
    std::string stored;  // python_json of the exact reading
  };
  const Case cases[] = {
      {R"({"n": 1180591620717411303424})", R"({"n": 1180591620717411303424})"},  // 2^70
      {"[1180591620717411303425, -9223372036854775809, 18446744073709551616]",
       "[1180591620717411303425, -9223372036854775809, 18446744073709551616]"},
      {"[" + std::string(300, '9') + "]", "[" + std::string(300, '9') + "]"},
      // Within 64 bits, and fractions and exponents, stay the library's numbers.
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615, 1.5, 1e3, 2E2]",
       "[9223372036854775807, -9223372036854775808, 18446744073709551615, 1.5, 1000.0, 200.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json exact = kivo::parse_json(c.text, true, kivo::BigWholeNumbers::kExact);
    EXPECT_EQ(kivo::python_json(exact, false), c.stored);
    EXPECT_EQ(kivo::parse_json(c.text), Json::parse(c.text));  // the library's reading otherwise
  }
  const Json n = kivo::parse_json("-1180591620717411303424", true, kivo::BigWholeNumbers::kExact);
  EXPECT_EQ(kivo::big_whole_number_digits(n), "-1180591620717411303424");
  EXPECT_TRUE(kivo::is_given(n));
  EXPECT_FALSE(kivo::is_bytes(n));
  EXPECT_TRUE(kivo::is_bytes(Json::binary({1, 2})));
  EXPECT_FALSE(kivo::big_whole_number_digits(Json::binary({'1', '2'})));  // an attachment of digits
  for (const char* bad : {"", "-", "12a", "1.5", "+1", " 1"})
    EXPECT_THROW(kivo::big_whole_number(bad), std::invalid_argument) << bad;
}

// An empty view without data (an empty WebSocket text frame) once reached memcpy with a null pointer.
TEST(Utf8Validation, AnEmptyViewWithoutDataIsValid) {
  EXPECT_TRUE(kivo::unicode::is_valid_utf8(std::string_view()));
  EXPECT_TRUE(kivo::unicode::is_valid_utf8(std::string_view("", 0)));
}

TEST(IsGiven, FollowsTheFieldConvention) {
  for (const char* absent : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(kivo::is_given(Json::parse(absent))) << absent;
  for (const char* given : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\":null}", "\" \""})
    EXPECT_TRUE(kivo::is_given(Json::parse(given))) << given;
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                       std::string("\xff\xfe\x00\x01", 4)}) {
    EXPECT_EQ(kivo::base64::decode(kivo::base64::encode(s)), s);
    EXPECT_EQ(kivo::base64::decode_url(kivo::base64::encode_url(s)), s);
  }
  EXPECT_EQ(kivo::base64::encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(kivo::base64::encode_url("\xfb\xff"), "-_8=");
  EXPECT_EQ(kivo::base64::encode("\xfb\xff"), "+/8=");
  for (const char* bad : {"Zm9", "Zm9v=", "Z=9v", "Zm=v", "Zm9v\n", "Zm 9", "====", "-_8="})
    EXPECT_FALSE(kivo::base64::decode(bad).has_value()) << bad;
  for (const char* bad : {"+/8=", "Zm9", "ab=c"})
    EXPECT_FALSE(kivo::base64::decode_url(bad).has_value()) << bad;
}

// Inputs long enough for the two-groups-at-a-time paths, in both alphabets.
TEST(Base64, LongInputsTakeTheWideSteps) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  EXPECT_EQ(kivo::base64::decode(kivo::base64::encode(all_bytes)), all_bytes);
  EXPECT_EQ(kivo::base64::decode_url(kivo::base64::encode_url(all_bytes)), all_bytes);
  EXPECT_EQ(kivo::base64::encode("The quick brown fox jumps over the lazy dog"),
            "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==");
  std::string url_bytes;
  for (int k = 0; k < 5; ++k) url_bytes += "\xfb\xff\xbf";
  url_bytes += '\xfb';
  EXPECT_EQ(kivo::base64::encode_url(url_bytes), "-_-_-_-_-_-_-_-_-_-_-w==");
  EXPECT_FALSE(kivo::base64::decode("VGhlIHF1aWNrIGJy!3duIGZveA==").has_value());
  EXPECT_FALSE(kivo::base64::decode_url("-_-_-_-_-_-_-_-_-_-_+w==").has_value());
  EXPECT_FALSE(kivo::base64::decode("VGhlIHF1aWNrIGJy=3duIGZveA==").has_value());
}

TEST(Unicode, TrimsUnicodeWhiteSpaceAndCountsCodePoints) {
  EXPECT_EQ(kivo::unicode::trim("\u3000\u00a0 \t\n안녕 하세요\r\n\u2003"), "안녕 하세요");
  EXPECT_EQ(kivo::unicode::trim(" \u3000 "), "");
  EXPECT_EQ(kivo::unicode::trim("x"), "x");
  EXPECT_EQ(kivo::unicode::length("가나다abc"), 6u);
  EXPECT_EQ(kivo::unicode::prefix("가나다abc", 2), "가나");
  EXPECT_FALSE(kivo::unicode::is_valid_utf8("\xc3\x28"));
  EXPECT_FALSE(kivo::unicode::is_valid_utf8("\xed\xa0\x80"));  // a lone surrogate
  EXPECT_TRUE(kivo::unicode::is_valid_utf8("한국어 ok"));
}

TEST(Unicode, Latin1ViewTakesOneBytePerCodePointUpToFF) {
  EXPECT_EQ(kivo::unicode::to_latin1(std::string("RIFF\u00ff\0", 7)), std::string("RIFF\xff\x00", 6));
  EXPECT_FALSE(kivo::unicode::to_latin1("\u0100").has_value());
  EXPECT_FALSE(kivo::unicode::to_latin1("\xff").has_value());
}

// The checker must accept exactly what ICU's decoder accepts: every sequence of up to four bytes drawn from
// the bytes where the rules change, at every kind of place in a text.
TEST(IsValidUtf8, AgreesWithIcuOnEveryBoundarySequence) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  auto icu_valid = [](const std::string& s) {
    for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
      if (c < 0) return false;
    }
    return true;
  };
  std::string seq;
  std::function<void(int)> build = [&](int left) {
    // Placed across the boundaries of the sixteen-byte steps, with text after it or not.
    for (std::size_t lead : {0u, 13u, 15u, 29u}) {
      for (const char* after : {"", "z"}) {
        const std::string s = std::string(lead, 'a') + seq + after;
        ASSERT_EQ(kivo::unicode::is_valid_utf8(s), icu_valid(s)) << ::testing::PrintToString(s);
      }
    }
    if (left == 0) return;
    for (unsigned char b : edges) {
      seq.push_back(static_cast<char>(b));
      build(left - 1);
      seq.pop_back();
    }
  };
  build(4);
}
