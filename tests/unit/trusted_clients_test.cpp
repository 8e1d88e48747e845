// The trusted set: a registration that arrives after its connection closed must not leave a trusted id
// behind.
#include <gtest/gtest.h>

#include <string>

#include "live/trusted_clients.h"

using kivo::live::TrustedClients;

TEST(TrustedClients, ARegistrationArrivingAfterTheCloseIsRefused) {
  TrustedClients set;
  EXPECT_TRUE(set.add("a"));
  EXPECT_TRUE(set.add("a"));
  EXPECT_TRUE(set.contains("a"));
  set.remove("a");
  EXPECT_FALSE(set.contains("a"));
  EXPECT_FALSE(set.add("a"));
  EXPECT_FALSE(set.contains("a"));
  set.remove("never-registered");
  EXPECT_FALSE(set.add("never-registered"));
  EXPECT_TRUE(set.add("b"));
}

TEST(TrustedClients, RemembersOnlyRecentClosesAndKeepsTheOthersTrusted) {
  TrustedClients set;
  ASSERT_TRUE(set.add("kept"));
  for (int i = 0; i < 10000; ++i) set.remove("closed-" + std::to_string(i));
  EXPECT_TRUE(set.contains("kept"));
  EXPECT_FALSE(set.add("closed-9999"));
  EXPECT_TRUE(set.add("closed-0"));  // long forgotten; ids are never reused in practice
}
