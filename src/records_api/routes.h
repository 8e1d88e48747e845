// The HTTP routes of the record views and of SOAP generation, registered on the router during start-up.
// Every record-view route runs one shared access gate first; the gate and the cloud client are shared by
// all request threads. Registration happens once, on the start-up thread, before serving.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/cloud_client.h"
#include "crypto_utils/key_ring.h"
#include "platform/clock.h"
#include "platform/http/router.h"
#include "platform/running_work.h"

namespace kivo::records_api {

struct RecordsConfig {
  std::filesystem::path recordings_dir;  // RECORDINGS_DIR: the database and the record files
  crypto::KeyRing keys;                  // the installation's keys; new notes use keys.current()
  // SOAP note requests and deletions hold a ticket of it while they run; none: they are not tracked.
  std::shared_ptr<RunningWork> writes;
  // The cloud service's client; it carries the three URLs (cloud->config()).
  std::shared_ptr<cloud::CloudClient> cloud;
  // Confirms tokens for the gate; the cloud client when null. Tests may put a scripted checker here.
  std::shared_ptr<cloud::TokenChecker> token_checker;
  // System time for the token cache; the system clock when null.
  std::shared_ptr<const Clock> clock;
};

void register_records_routes(http::Router& router, const RecordsConfig& config);

}  // namespace kivo::records_api
