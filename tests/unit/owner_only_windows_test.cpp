// Tightening on Windows: a key file or a folder that lets others read is given an owner-only ACL, the
// access it had is told once, and what is already the owner's alone, or missing, is let be.
#include "platform/owner_only.h"

#include <gtest/gtest.h>

#include "file_access.h"
#include "platform/files.h"
#include "test_support.h"

namespace kivo::platform {
namespace {

TEST(OwnerOnlyWindows, WhatOthersMayReadIsTightenedAndToldOnce) {
  kivo::testing::TempDir tmp("kivo-tighten");
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    const std::filesystem::path p = tmp.path() / (directory ? "recordings" : "kivo.key");
    if (directory) {
      std::filesystem::create_directory(p);
    } else {
      kivo::testing::write_file(p, "key");
    }
    kivo::testing::open_to_others(p);
    ASSERT_TRUE(files::others_access(p));
    const Tightening first = make_owner_only(p);
    EXPECT_TRUE(first.changed) << first.error;
    EXPECT_EQ(first.before, kivo::testing::open_to_others_in_words());
    EXPECT_TRUE(kivo::testing::is_owner_only(p));
    EXPECT_EQ(files::others_access(p), std::nullopt);
    const Tightening again = make_owner_only(p);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.error.empty()) << again.error;
  }
  const Tightening missing = make_owner_only(tmp.path() / "missing");
  EXPECT_FALSE(missing.changed);
  EXPECT_TRUE(missing.error.empty()) << missing.error;
  EXPECT_EQ(create_owner_only_directory(tmp.path() / "recordings"), EEXIST);
}

}  // namespace
}  // namespace kivo::platform
