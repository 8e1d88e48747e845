// Fernet on threads that come and go, as a worker pool's and a save's do (built for every system).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto_utils/fernet.h"

namespace kivo::crypto {
namespace {

constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// A thread that decrypted keeps contexts for its next tokens, which must be let go cleanly as it ends,
// however many threads have done so.
TEST(FernetThreadsTest, ThreadsThatDecryptedEndCleanly) {
  const std::string token = encrypt_data("a consultation", kKey);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    std::vector<std::string> plain(4);
    for (std::size_t t = 0; t < plain.size(); ++t) {
      threads.emplace_back([&, t] { plain[t] = decrypt_binary(token, kKey) + decrypt_data(token, kKey); });
    }
    for (auto& th : threads) th.join();
    for (const std::string& p : plain) ASSERT_EQ(p, "a consultationa consultation");
  }
}

}  // namespace
}  // namespace kivo::crypto
