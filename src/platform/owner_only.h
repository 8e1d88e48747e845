// Files and directories that only their owner may use: patient data must not be readable by another
// account on the same computer. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::platform {

// Creates the directory `dir` (its parent must exist) so that only its owner can list, read or change
// what is in it. 0, or the errno (EEXIST when something has the name already).
int create_owner_only_directory(const std::filesystem::path& dir);

// What make_owner_only did to one file or directory.
struct Tightening {
  bool changed = false;  // others had access, and now have none
  std::string before;    // the access it had, as the system writes it ("0755"), when changed
  std::string error;     // why it could not be looked at or changed; empty otherwise
};

// Takes from `path` every access of other accounts than its owner's, leaving the owner's own as it is.
// A symbolic link is let be (its target is not ours to change); a path that does not exist is not changed
// and no error.
Tightening make_owner_only(const std::filesystem::path& path);

}  // namespace kivo::platform
