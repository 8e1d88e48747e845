// Percent-decoding and query strings.
#include "platform/http/query.h"

#include <gtest/gtest.h>

namespace kivo::http {
namespace {

TEST(PercentDecode, DecodesWholeEscapesOnly) {
  EXPECT_EQ(percent_decode("a%20b%2Fc%e2%82%AC", false), "a b/c\xe2\x82\xac");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  // Malformed escapes stay as they are.
  EXPECT_EQ(percent_decode("%zz%4%", false), "%zz%4%");
  EXPECT_EQ(percent_decode("%41%", true), "A%");
}

TEST(ParseQuery, PairsInOrderDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> cases[] = {
      {"", {}},
      {"EIO=4&transport=websocket", {{"EIO", "4"}, {"transport", "websocket"}}},
      {"q=a+b%26c&q=2", {{"q", "a b&c"}, {"q", "2"}}},
      {"&&flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
  };
  for (const auto& [text, pairs] : cases) EXPECT_EQ(parse_query(text), pairs) << text;
}

}  // namespace
}  // namespace kivo::http
