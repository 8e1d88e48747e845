#include "maintenance/data_restore.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

#include "crypto_utils/installation_key.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "database/store_backup.h"
#include "platform/data_dir_lock.h"
#include "platform/files.h"
#include "server/data_dir.h"

namespace kivo::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr char kKeyFile[] = "kivo.key";

std::string errno_text(int err) { return std::generic_category().message(err); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// True when an entry of that name exists, a dangling symbolic link included.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::string read_small(const fs::path& p) {
  const files::ReadableFile file = files::open_regular_file(p);
  std::string out;
  if (file.ok() && file.size < (1 << 16)) files::read_up_to(file, out);
  return out;
}

// A free name `base`, `base_2`, ... in `dir`.
std::string free_name(const fs::path& dir, const std::string& base) {
  std::string name = base;
  for (unsigned n = 2; entry_exists(dir / name); ++n) name = base + "_" + std::to_string(n);
  return name;
}

class Restore {
 public:
  Restore(const fs::path& backup, const fs::path& dest) : backup_(backup) { result_.dest = dest; }

  RestoreResult run() {
    check_backup();
    prepare_dest();
    try {
      plan();
      copy_all();
      place_database();
    } catch (...) {
      undo();
      throw;
    }
    files::sync_directory(result_.dest);
    return result_;
  }

 private:
  void check_backup() {
    std::error_code ec;
    if (!fs::is_directory(backup_, ec)) throw RestoreError(backup_.string() + " is not a directory");
    if (!is_regular(backup_ / db::DB_NAME)) {
      throw RestoreError("no " + std::string(db::DB_NAME) + " in " + backup_.string() + ": not a backup");
    }
    try {
      result_.records = db::count_sessions(backup_);
    } catch (const std::exception& e) {
      throw RestoreError("cannot read the backup's database: " + std::string(e.what()));
    }
  }

  void prepare_dest() {
    const fs::path& dest = result_.dest;
    std::error_code ec;
    if (fs::equivalent(backup_, dest, ec)) throw RestoreError("the backup and the data directory are one");
    if (auto error = server::ensure_data_dir(dest)) {
      throw RestoreError("cannot use the data directory " + dest.string() + ": " + *error);
    }
    platform::LockAttempt attempt = platform::lock_directory(dest);
    if (!attempt.lock) {
      if (attempt.in_use) {
        throw RestoreError(
            "the data directory " + dest.string() + " is in use by a kivo-server" +
            (attempt.holder_pid ? " (process " + std::to_string(*attempt.holder_pid) + ")" : std::string()) +
            "; stop it first");
      }
      throw RestoreError("cannot lock the data directory " + dest.string() + ": " + attempt.error);
    }
    lock_ = std::move(attempt.lock);
    if (entry_exists(dest / db::DB_NAME)) {
      std::int64_t records = 0;
      try {
        records = db::count_sessions(dest);
      } catch (const std::exception& e) {
        throw RestoreError("cannot read the database of " + dest.string() + " (" + e.what() +
                           "); restore into a new or empty directory");
      }
      if (records > 0) {
        throw RestoreError(dest.string() + " holds " + std::to_string(records) +
                           " record(s); restore into a data directory without records (a new or empty "
                           "directory), so that nothing in it is lost");
      }
    }
  }

  // What goes where; refuses before anything is copied when a record file's name is taken.
  void plan() {
    const fs::path& dest = result_.dest;
    std::error_code ec;
    std::vector<std::string> taken;
    for (const fs::directory_entry& entry : fs::directory_iterator(backup_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name == db::DB_NAME) continue;
      if (!is_regular(entry.path())) {
        result_.skipped.push_back(name + ": not a regular file");
        continue;
      }
      if (crypto::is_key_file_name(name)) {
        plan_key_file(name);
      } else if (records::name_stage(name) == records::NameStage::kFinal) {
        if (entry_exists(dest / name)) {
          taken.push_back(name);
        } else {
          copies_.emplace_back(name, name);
        }
      } else {
        result_.skipped.push_back(name + ": no record or key file");
      }
    }
    if (ec) throw RestoreError("cannot list " + backup_.string() + ": " + ec.message());
    if (!taken.empty()) {
      std::string list;
      for (const std::string& t : taken) list += (list.empty() ? "" : ", ") + t;
      throw RestoreError(dest.string() + " already holds a file of the backup's name (" + list +
                         "); restore into a new or empty directory");
    }
  }

  void plan_key_file(const std::string& name) {
    const fs::path& dest = result_.dest;
    if (!entry_exists(dest / name)) {
      copies_.emplace_back(name, name);
      return;
    }
    if (read_small(dest / name) == read_small(backup_ / name)) return;  // the same key is there
    if (name == kKeyFile) {
      // The backup's key becomes the current one; the one here stays in the ring.
      const std::string aside = free_name(dest, "kivo.key.replaced." + std::to_string(std::time(nullptr)));
      if (int err = files::rename_no_replace(dest / kKeyFile, dest / aside); err != 0) {
        throw RestoreError("cannot set " + (dest / kKeyFile).string() + " aside: " + errno_text(err));
      }
      set_aside_.emplace_back(aside, kKeyFile);
      result_.kept_aside.push_back(std::string(kKeyFile) + " -> " + aside);
      copies_.emplace_back(name, name);
    } else {
      copies_.emplace_back(name, free_name(dest, name + ".restored"));
    }
  }

  // Under a temporary name first, as the server writes its files: a restore cut off leaves no part of a
  // file under a record file's name, and the next start of the server removes what it left. The copies
  // are written to disk all at once, then moved to their names.
  void copy_all() {
    std::vector<std::pair<fs::path, fs::path>> staged;
    for (const auto& [from, to] : copies_) {
      const fs::path final_path = result_.dest / to;
      const fs::path tmp = files::temporary_path(final_path);
      const files::CopyResult copied = files::copy_to_new_file(backup_ / from, tmp, /*sync=*/false);
      if (!copied.ok()) {
        throw RestoreError("cannot copy " + (backup_ / from).string() + " to " + final_path.string() + ": " +
                           errno_text(copied.err));
      }
      temporary_.push_back(tmp);
      staged.emplace_back(tmp, final_path);
    }
    if (int err = files::sync_file_system(result_.dest); err != 0) {
      throw RestoreError("cannot write the files to disk: " + errno_text(err));
    }
    for (const auto& [tmp, final_path] : staged) {
      if (int err = files::rename_no_replace(tmp, final_path); err != 0) {
        throw RestoreError("cannot put " + final_path.string() + " in place: " + errno_text(err));
      }
      made_.push_back(final_path.filename().string());
      ++result_.files_copied;
    }
    files::sync_directory(result_.dest);
  }

  // The database last: until it is in place the directory holds no records. An empty one already there
  // (a server started here and saved nothing) is replaced, with its journal files.
  void place_database() {
    const fs::path& dest = result_.dest;
    const std::string staging = free_name(dest, ".patient_data.db.restoring");
    try {
      db::backup_database(backup_, dest / staging);
    } catch (const std::exception& e) {
      throw RestoreError("cannot copy the backup's database: " + std::string(e.what()));
    }
    made_.push_back(staging);
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      fs::remove(dest / (db::DB_NAME + std::string(suffix)), ec);
    fs::rename(dest / staging, dest / db::DB_NAME, ec);
    if (ec) throw RestoreError("cannot put the database in place: " + ec.message());
    made_.pop_back();
  }

  void undo() {
    std::error_code ec;
    for (const fs::path& tmp : temporary_) fs::remove(tmp, ec);
    for (const std::string& name : made_) fs::remove(result_.dest / name, ec);
    for (const auto& [aside, name] : set_aside_)
      files::rename_no_replace(result_.dest / aside, result_.dest / name);
  }

  fs::path backup_;
  RestoreResult result_;
  std::unique_ptr<platform::DirectoryLock> lock_;
  std::vector<std::pair<std::string, std::string>> copies_;     // backup name -> destination name
  std::vector<std::pair<std::string, std::string>> set_aside_;  // destination's aside name -> its own name
  std::vector<std::string> made_;
  std::vector<fs::path> temporary_;
};

}  // namespace

RestoreResult restore_data_dir(const std::filesystem::path& backup, const std::filesystem::path& dest) {
  return Restore(backup, dest).run();
}

}  // namespace kivo::maintenance
