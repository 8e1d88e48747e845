// What a thread owns is destroyed as the thread ends, on that thread, the last registered first, and
// never while it runs; and the Fernet contexts each thread keeps go with it without harm, however many
// threads come and go.
#include "platform/thread_exit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto_utils/fernet.h"

namespace kivo::platform {
namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> destroyed;
};

struct Owned {
  Seen* seen;
  std::string name;
};

void destroy_owned(void* p) {
  auto* owned = static_cast<Owned*>(p);
  {
    std::lock_guard<std::mutex> lock(owned->seen->mutex);
    owned->seen->destroyed.emplace_back(owned->name, std::this_thread::get_id());
  }
  delete owned;
}

TEST(ThreadExit, WhatAThreadOwnsGoesWithItLastFirst) {
  Seen seen;
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    destroy_at_thread_exit(destroy_owned, new Owned{&seen, "first"});
    destroy_at_thread_exit(destroy_owned, new Owned{&seen, "second"});
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.destroyed.empty()) << "destroyed while the thread runs";
  });
  worker.join();
  ASSERT_EQ(seen.destroyed.size(), 2u);
  EXPECT_EQ(seen.destroyed[0].first, "second");
  EXPECT_EQ(seen.destroyed[1].first, "first");
  for (const auto& [name, id] : seen.destroyed) EXPECT_EQ(id, worker_id) << name;
}

TEST(ThreadExit, FernetOnThreadsThatEnd) {
  const std::string key = crypto::generate_key();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    std::vector<std::string> back(4);
    for (std::size_t t = 0; t < back.size(); ++t) {
      threads.emplace_back([&, t] {
        const std::string text = "기록 " + std::to_string(round) + "/" + std::to_string(t);
        back[t] = crypto::decrypt_data(crypto::encrypt_data(text, key), key);
      });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < back.size(); ++t) {
      EXPECT_EQ(back[t], "기록 " + std::to_string(round) + "/" + std::to_string(t));
    }
  }
}

}  // namespace
}  // namespace kivo::platform
