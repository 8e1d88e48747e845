// Reading the owner id out of access tokens, and handing rows only to their owners.
#include "records_api/caller_identity.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/base64.h"
#include "records_api/preflight.h"
#include "records_api/whole_number.h"
#include "test_support.h"

namespace kivo::records_api {
namespace {

// A JWT with `payload` (JSON text) as its middle piece, base64url without padding, as issuers write them.
std::string jwt(const std::string& payload) {
  std::string piece = base64::encode_url(payload);
  while (!piece.empty() && piece.back() == '=') piece.pop_back();
  return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + piece + ".c2lnbmF0dXJl";
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

struct Case {
  const char* name;
  std::string token;
  std::optional<std::int64_t> expected;
};

TEST(UidFromToken, ReadsTheUserIdClaimByItsRules) {
  const std::string good = jwt(R"({"user_id": 42})");
  const Case cases[] = {
      // user_id values
      {"number", good, 42},
      {"fraction dropped", jwt(R"({"user_id": 42.9})"), 42},
      {"fraction dropped toward zero", jwt(R"({"user_id": -42.9})"), -42},
      {"exponent form", jwt(R"({"sub": "x", "user_id": 4.2e1})"), 42},
      {"text", jwt(R"({"user_id": "42"})"), 42},
      {"text with sign and blanks", jwt(R"({"user_id": "  -7\t"})"), -7},
      {"text with plus", jwt(R"({"user_id": "+7"})"), 7},
      {"text with a fraction", jwt(R"({"user_id": "42.0"})"), std::nullopt},
      {"word", jwt(R"({"user_id": "abc"})"), std::nullopt},
      {"empty text", jwt(R"({"user_id": ""})"), std::nullopt},
      {"sign apart from digits", jwt(R"({"user_id": "- 7"})"), std::nullopt},
      {"missing", jwt(R"({"sub": "42"})"), std::nullopt},
      {"null", jwt(R"({"user_id": null})"), std::nullopt},
      {"list", jwt(R"({"user_id": [42]})"), std::nullopt},
      {"map", jwt(R"({"user_id": {"id": 42}})"), std::nullopt},
      {"boolean", jwt(R"({"user_id": true})"), std::nullopt},
      {"only a nested claim", jwt(R"({"user": {"user_id": 42}})"), std::nullopt},
      {"last of repeated members", jwt(R"({"user_id": 1, "user_id": 2})"), 2},
      {"claim after nested data", jwt(R"({"a": [{"user_id": 1}], "user_id": 3})"), 3},
      // 64-bit range
      {"largest", jwt(R"({"user_id": 9223372036854775807})"), kMax},
      {"past the largest", jwt(R"({"user_id": 9223372036854775808})"), std::nullopt},
      {"smallest", jwt(R"({"user_id": -9223372036854775808})"), kMin},
      {"past the smallest", jwt(R"({"user_id": -9223372036854775809})"), std::nullopt},
      {"far past", jwt(R"({"user_id": 123456789012345678901234567890})"), std::nullopt},
      {"large float", jwt(R"({"user_id": 1e19})"), std::nullopt},
      {"text past the largest", jwt(R"({"user_id": "9223372036854775808"})"), std::nullopt},
      {"text smallest", jwt(R"({"user_id": "-9223372036854775808"})"), kMin},
      // prefix and white space
      {"prefix", "Bearer " + good, 42},
      {"prefix in small letters", "bearer " + good, 42},
      {"prefix in mixed case", "bEaReR " + good, 42},
      {"blanks around and after the prefix", "  Bearer   " + good + "  ", 42},
      {"ideographic spaces around", "\u3000Bearer " + good + "\u3000", 42},
      {"the word alone", "bearer", std::nullopt},
      // shape of the token
      {"two pieces are enough", "h." + base64::encode_url(R"({"user_id":5})"), 5},
      {"padding already present", "h." + base64::encode_url(R"({"user_id":5})") + ".s", 5},
      {"no dot", "abcdef", std::nullopt},
      {"empty payload", "a..b", std::nullopt},
      {"payload of 5 characters", "a.eyJ1c.b", std::nullopt},
      {"payload a JSON list", jwt("[42]"), std::nullopt},
      {"payload a JSON number", jwt("42"), std::nullopt},
      {"payload not JSON", jwt("user_id=42"), std::nullopt},
      {"payload with trailing text", jwt(R"({"user_id": 42} x)"), std::nullopt},
      {"payload cut short", jwt(R"({"user_id": 42,)"), std::nullopt},
      {"standard alphabet characters", "a.eyJ1c2VyX2lkIjo0MiwibiI6Ij8/PyJ9.b", std::nullopt},
      {"same payload in url alphabet", "a.eyJ1c2VyX2lkIjo0MiwibiI6Ij8_PyJ9.b", 42},
      {"non-ASCII in the payload", "a.eyJ1c2VyX2lkIjo0Mn0한.b", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_uid_from_token(c.token), c.expected) << c.name << ": " << c.token;
  }
}

TEST(UidFromToken, AbsentOrNonTextTokensGiveNoOwner) {
  EXPECT_EQ(_uid_from_token(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(_uid_from_token(Json()), std::nullopt);
  EXPECT_EQ(_uid_from_token(Json(42)), std::nullopt);
  EXPECT_EQ(_uid_from_token(Json::array({jwt(R"({"user_id": 42})")})), std::nullopt);
  EXPECT_EQ(_uid_from_token(Json(jwt(R"({"user_id": 42})"))), 42);
  EXPECT_EQ(_uid_from_token(std::optional<std::string>(jwt(R"({"user_id": 42})"))), 42);
}

TEST(UidFromToken, AHugeDeeplyNestedPayloadIsJustUnreadable) {
  std::string deep = R"({"a": )" + std::string(200000, '[') + std::string(200000, ']') + R"(, "user_id": 9})";
  EXPECT_EQ(_uid_from_token(jwt(deep)), 9);
  EXPECT_EQ(_uid_from_token(jwt(std::string(300000, '['))), std::nullopt);
}

TEST(CallerUid, ReadsTheAuthorizationHeaderOfTheRequest) {
  http::Request request;
  EXPECT_EQ(_caller_uid(request), std::nullopt);
  request.headers.emplace_back("authorization", "Bearer " + jwt(R"({"user_id": "77"})"));
  EXPECT_EQ(_caller_uid(request), 77);
}

TEST(WholeNumber, AcceptsOnlyWholeDecimalNumbers) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {" 12 ", 12},
      {"-3", -3},
      {"+3", 3},
      {"\u3000"
       "5\u3000",
       5},
      {"", {}},
      {"  ", {}},
      {"-", {}},
      {"1.0", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"1 2", {}},
      {"--1", {}},
      {"\uff11", {}},  // a full-width digit is not ASCII
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"99999999999999999999", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_whole_number(text), expected) << text;
}

TEST(WholeNumber, ReadsRecordIdsOfEveryJsonKind) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"-7", -7},
      {"42.0", 42},
      {"42.5", {}},
      {"\"42\"", 42},
      {"\" 42 \"", 42},
      {"\"4.2\"", {}},
      {"\"abc\"", {}},
      {"9223372036854775807", kMax},
      {"9223372036854775808", {}},   // beyond 64 bits, read as an unsigned number
      {"18446744073709551616", {}},  // beyond 64 bits, read as a fraction number
      {"\"9223372036854775808\"", {}},
      {"1e300", {}},
      {"true", {}},
      {"null", {}},
      {"[1]", {}},
      {"{\"id\": 1}", {}},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(whole_number(Json::parse(json)), expected) << json;
}

class OwnedRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::testing::captured_stdout([&] { db::init_db(dir_); });  // migration lines
  }

  std::int64_t insert(std::optional<std::int64_t> owner) {
    db::NewSession row;
    // Whole strings, not characters assigned: GCC 12 for Windows warns falsely (-Wrestrict) on the latter.
    row.encrypted_text = std::string("t");
    row.file_path = std::string("f");
    row.tags = std::string("General");
    row.owner_user_id = owner;
    return db::insert_session(dir_, row);
  }

  kivo::testing::TempDir tmp_{"kivo-owned"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(OwnedRowTest, GivesARowOnlyToItsOwner) {
  const std::int64_t own = insert(42), foreign = insert(7), ownerless = insert(std::nullopt);
  auto row = _owned_row(dir_, own, 42);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, own);
  // Another owner's record, a record of nobody and a missing one all look the same.
  EXPECT_EQ(_owned_row(dir_, foreign, 42), std::nullopt);
  EXPECT_EQ(_owned_row(dir_, ownerless, 42), std::nullopt);
  EXPECT_EQ(_owned_row(dir_, ownerless + 100, 42), std::nullopt);
  EXPECT_EQ(_owned_row(dir_, own, std::nullopt), std::nullopt);
}

TEST(OwnedRow, WithoutAnOwnerTheStoreIsNotReadAndStoreFailuresPassThrough) {
  // A directory that does not exist: any read of the store fails.
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "kivo-no-such-dir" / "deeper";
  EXPECT_EQ(_owned_row(missing, 1, std::nullopt), std::nullopt);
  EXPECT_THROW(_owned_row(missing, 1, 42), db::StoreError);
}

TEST(Preflight, IsTheDefaultOptionsAnswerWithTheAllowedRequestHeaders) {
  http::Response r = preflight_answer({"POST", "OPTIONS"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Allow", "POST, OPTIONS"}, {"Access-Control-Allow-Headers", "Content-Type, Authorization"}};
  EXPECT_EQ(r.headers, expected);
}

}  // namespace
}  // namespace kivo::records_api
