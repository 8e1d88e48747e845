// Who may use a file, checked and changed the way the system keeps it: mode bits on POSIX systems, an ACL
// on Windows. For tests of code that must leave patient data to its owner alone, so the same cases run on
// either. For the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kivo::testing {

// Success when only the owner may use `path`: mode 0600 for a file and 0700 for a directory; on Windows
// an ACL of its own (not inherited from the folder) that grants the user alone.
::testing::AssertionResult is_owner_only(const std::filesystem::path& path);

// Lets every account read `path` (and list it, for a directory): mode 0644 or 0755; on Windows an ACL
// that grants everyone read access beside the owner's full access. What an older program, a copy by hand
// or a loose umask leaves.
void open_to_others(const std::filesystem::path& path);

// How the system's report of others' access (files::others_access) words what open_to_others left.
std::string open_to_others_in_words();

// Who may use `path`, as a text to compare before and after ("0644"; on Windows the ACL in SDDL).
std::string access_of(const std::filesystem::path& path);

}  // namespace kivo::testing
