// The SOAP route's handler with an installation key that cannot be used, which start-up never lets happen
// in a running server: the cloud's note comes back, the encryption fails, and the user gets the message
// that a restart repairs the key, with no file left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/cloud_client.h"
#include "fake_cloud_process.h"
#include "records_api/route_groups.h"
#include "test_support.h"

namespace kivo::records_api {
namespace {

TEST(GenerateSoap, AnUnusableKeyGetsTheKoreanKeyMessageAndStoresNothing) {
  kivo::testing::FakeCloud fake;
  if (!fake.running()) GTEST_SKIP() << "node could not start the fake cloud";
  fake.script("/api/corvana/soap", Json::array({{{"json", {{"soap_note", "S: 두통"}}}}}));
  kivo::testing::TempDir dir("kivo-soap-key");

  cloud::CloudConfig cloud_config;
  cloud_config.next_api_url = fake.url("/api/corvana/soap");
  RecordsConfig config;
  config.recordings_dir = dir.path();
  config.keys = crypto::KeyRing("not a usable key");
  config.cloud = std::make_shared<cloud::CloudClient>(cloud_config);

  http::Request request;
  request.method = "POST";
  request.path = "/generate_soap";
  request.headers = {{"Authorization", "Bearer a.b.c"}};
  request.body = R"({"transcript": "머리가 아파요"})";

  http::Response reply;
  const std::string log = kivo::testing::captured_stdout([&] { reply = generate_soap(config, request); });
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(
      Json::parse(reply.body),
      (Json{{"status", "error"},
            {"message",
             "내부 암호화 키에 문제가 있어 SOAP를 저장할 수 없습니다. 앱을 재시작하면 자동 복구됩니다."}}));
  EXPECT_NE(log.find("\nError generating SOAP note: Fernet key"), std::string::npos) << log;
  EXPECT_EQ(fake.calls("/api/corvana/soap").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kivo::records_api
