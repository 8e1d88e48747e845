// The bridge page: template filling and escaping, and the route's answers for present and missing files.
#include <gtest/gtest.h>

#include <filesystem>

#include "live/bridge_page.h"
#include "live/live.h"
#include "platform/http/router.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kivo::live::render_bridge_page;

TEST(BridgePage, FillsEveryPlaceholderFormAndLeavesOtherTextAlone) {
  struct Case {
    const char* page;
    const char* token;
    const char* rendered;
  };
  const Case cases[] = {
      {"<meta content=\"{{ local_token }}\">", "abc", "<meta content=\"abc\">"},
      {"{{local_token}}|{{  local_token\t}}|{{\nlocal_token }}", "t", "t|t|t"},
      {"{{ other }} {{ local_tokens }} {{ local_token", "t", "{{ other }} {{ local_tokens }} {{ local_token"},
      {"{{{ local_token }}}", "t", "{t}"},
      {"a}}b{{", "t", "a}}b{{"},
      {"", "t", ""},
      {"x{{ local_token }}", "<\"&'>", "x&lt;&#34;&amp;&#39;&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_bridge_page(c.page, c.token), c.rendered) << c.page;
}

class BridgeRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::live::register_bridge_route(router_, dir_, "0123456789abcdef0123456789abcdef");
  }

  void write(const char* name, const std::string& text) { kivo::testing::write_file(dir_ / name, text); }

  kivo::http::Response get(const std::string& path) {
    kivo::http::Request req;
    req.method = "GET";
    req.target = path;
    req.path = path;
    req.peer = kivo::ConnectionPeer::known(kivo::PeerUser::kThisUser);
    return router_.dispatch(req);
  }

  kivo::testing::TempDir tmp_{"kivo-bridge"};
  fs::path dir_ = tmp_.path();
  kivo::http::Router router_;
};

TEST_F(BridgeRoute, RendersTheTemplateReadAtRequestTime) {
  EXPECT_EQ(get("/bridge").status, 500);  // no template yet: this route fails alone

  write("bridge.html", "<p>{{ local_token }}</p>");
  auto page = get("/bridge");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>0123456789abcdef0123456789abcdef</p>");

  write("bridge.html", "changed {{local_token}}");
  EXPECT_EQ(get("/bridge").body, "changed 0123456789abcdef0123456789abcdef");
}

// The page carries the trust token, so another OS user's process, or one that cannot be told, gets none.
TEST_F(BridgeRoute, GivesThePageOnlyToThisOsUser) {
  write("bridge.html", "<p>{{ local_token }}</p>");
  const std::shared_ptr<const kivo::ConnectionPeer> refused[] = {
      kivo::ConnectionPeer::known(kivo::PeerUser::kOtherUser),
      kivo::ConnectionPeer::known(kivo::PeerUser::kUnknown),
      nullptr,
  };
  for (const auto& peer : refused) {
    kivo::http::Request req;
    req.method = "GET";
    req.target = req.path = "/bridge";
    req.peer = peer;
    const auto answer = router_.dispatch(req);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body.find("0123456789abcdef"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(get("/bridge").status, 200);
}

TEST_F(BridgeRoute, ServesTheSocketIoClientFromTheResourceDirectory) {
  EXPECT_EQ(get("/bridge/socket.io.min.js").status, 404);
  write("socket.io.min.js", "var io = 1; // {{ local_token }}");
  auto script = get("/bridge/socket.io.min.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type.rfind("application/javascript", 0), 0u);
  EXPECT_EQ(script.body, "var io = 1; // {{ local_token }}");  // served as is, never rendered
}
