// The data directory kept its owner's alone: the directory itself and the database with SQLite's journal
// files, which hold the tags and summaries of every consultation in the clear. A new database is created
// owner-only before SQLite first opens it (SQLite gives its journal files the database's access). An
// installation made before this was so is tightened once, at its next start. Start-up thread, with the
// data directory's lock held.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::server {

struct PrivacyResult {
  std::vector<std::string> tightened;  // "DIR (was 0755)", one per file or directory others could use
  std::vector<std::string> failures;   // one text per file that could not be looked at or changed
};

PrivacyResult make_data_dir_private(const std::filesystem::path& dir);

}  // namespace kivo::server
