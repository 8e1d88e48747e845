#include "server/private_files.h"

#include <cerrno>
#include <system_error>

#include "database/session_store.h"
#include "platform/files.h"
#include "platform/owner_only.h"

namespace kivo::server {

PrivacyResult make_data_dir_private(const std::filesystem::path& dir) {
  PrivacyResult result;
  auto tighten = [&](const std::filesystem::path& path, const std::string& shown) {
    const platform::Tightening t = platform::make_owner_only(path);
    if (t.changed) result.tightened.push_back(shown + " (was " + t.before + ")");
    if (!t.error.empty()) result.failures.push_back(shown + ": " + t.error);
  };
  tighten(dir, dir.string());

  const std::filesystem::path db = dir / db::DB_NAME;
  const files::WriteResult created = files::write_new_file(db, {});  // an empty file is an empty database
  if (!created.ok() && created.err != EEXIST) {
    result.failures.push_back(std::string(db::DB_NAME) + ": " + std::generic_category().message(created.err));
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string name = std::string(db::DB_NAME) + suffix;
    tighten(dir / name, name);
  }
  return result;
}

}  // namespace kivo::server
