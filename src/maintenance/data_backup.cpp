#include "maintenance/data_backup.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "crypto_utils/installation_key.h"
#include "crypto_utils/record_files.h"
#include "database/session_store.h"
#include "database/store_backup.h"
#include "maintenance/paths.h"
#include "platform/files.h"
#include "platform/owner_only.h"
#include "platform/parallel_for.h"

namespace kivo::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPageRows = 500;
constexpr char kKeyFile[] = "kivo.key";

std::string errno_text(int err) { return std::generic_category().message(err); }

bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec1, ec2;
  const fs::path a = fs::weakly_canonical(inner, ec1);
  const fs::path b = fs::weakly_canonical(outer, ec2);
  if (ec1 || ec2) return false;
  const fs::path rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

// A fresh owner-only directory named `prefix` + six random characters.
fs::path make_staging(const fs::path& prefix) {
  fs::path made;
  if (const int err = files::create_unique_directory(prefix, made)) {
    throw BackupError("cannot make a staging directory " + prefix.string() + "XXXXXX: " + errno_text(err));
  }
  return made;
}

// The files of the backup's own rows, by name: record files always lie directly in the data directory.
std::vector<std::string> named_files(const fs::path& db_dir, std::int64_t& records) {
  std::set<std::string> names;
  // Only record files' names: a row naming the database or a key file would make the copy collide with
  // what is copied on its own.
  auto add = [&](const std::string& name) { names.insert(name); };
  std::int64_t after = 0;
  for (;;) {
    const std::vector<db::SessionRow> page = db::read_sessions_after(db_dir, after, kPageRows);
    if (page.empty()) break;
    for (const db::SessionRow& row : page) {
      ++records;
      for (const std::string& name : records::named_file_names(row)) add(name);
      after = row.id;
    }
  }
  return {names.begin(), names.end()};
}

class Backup {
 public:
  Backup(const fs::path& source, const fs::path& dest, const BackupOptions& options)
      : options_(options), started_(std::chrono::steady_clock::now()) {
    result_.source = source;
    result_.dest = dest;
    next_progress_ = started_ + options.progress_after;
  }

  BackupResult run() {
    prepare();
    try {
      copy_into_staging();
      finish();
    } catch (...) {
      discard();
      throw;
    }
    return result_;
  }

 private:
  void prepare() {
    const fs::path& source = result_.source;
    const fs::path& dest = result_.dest;
    std::error_code ec;
    if (!fs::is_directory(source, ec)) throw BackupError(source.string() + " is not a directory");
    if (!fs::is_regular_file(source / db::DB_NAME, ec)) {
      throw BackupError("no " + std::string(db::DB_NAME) + " in " + source.string());
    }
    if (is_within(dest, source) || is_within(source, dest)) {
      throw BackupError(dest.string() + " lies inside the data directory " + source.string() +
                        " (or holds it); choose a place outside it");
    }
    files::FileStatus st;
    if (files::entry_status(dest, st) != ENOENT) {
      if (!fs::is_directory(dest, ec)) throw BackupError(dest.string() + " exists and is not a directory");
      if (!fs::is_empty(dest, ec) || ec) {
        throw BackupError(dest.string() + " is not empty; back up into a new or empty directory");
      }
      into_existing_ = true;
      staging_ = make_staging(dest / ".kivo-backup-partial-");
    } else {
      // A missing parent is more likely a drive that is not mounted than a folder to make.
      if (!fs::is_directory(dest.parent_path(), ec)) {
        throw BackupError(dest.parent_path().string() + " does not exist");
      }
      std::string hidden = ".";
      hidden += dest.filename().string();
      hidden += ".partial-";
      staging_ = make_staging(dest.parent_path() / hidden);
    }
  }

  void copy_into_staging() {
    const fs::path& source = result_.source;
    try {
      db::backup_database(source, staging_ / db::DB_NAME);
    } catch (const std::exception& e) {
      throw BackupError("cannot copy the database: " + std::string(e.what()));
    }

    std::vector<std::string> names = named_files(staging_, result_.records);
    // The whole key ring: kivo.key and every other key file (set aside, kept), since records written under
    // an older key need it.
    std::error_code ec;
    std::vector<std::string> keys;
    for (const fs::directory_entry& entry : fs::directory_iterator(source, ec)) {
      const std::string name = entry.path().filename().string();
      // A key file is the directory's own regular file; a link in its place is not followed.
      std::error_code type_ec;
      const bool regular = fs::symlink_status(entry.path(), type_ec).type() == fs::file_type::regular;
      if (name != kKeyFile && crypto::is_key_file_name(name) && regular) keys.push_back(name);
    }
    if (ec) throw BackupError("cannot list " + source.string() + ": " + ec.message());
    keys.insert(keys.begin(), kKeyFile);
    std::erase_if(names,
                  [&](const std::string& n) { return std::find(keys.begin(), keys.end(), n) != keys.end(); });

    total_ = keys.size() + names.size();
    for (const std::string& name : keys) copy_file(name);
    // Side by side: most of the files are small, and one at a time the copy waits on each open and create.
    parallel_for(names.size(), 16, [&](std::size_t i) { copy_file(names[i]); });
    std::sort(result_.not_copied.begin(), result_.not_copied.end());
    // One flush for every copied file before anything is moved into place; a sync per file costs a
    // journal commit each and made a backup of thousands of records slower by an order of magnitude.
    if (int err = files::sync_file_system(staging_); err != 0) {
      throw BackupError("cannot write the copy to disk: " + errno_text(err));
    }
    files::sync_directory(staging_);
  }

  // Any thread of the copy; the progress callback runs under the lock.
  void copy_file(const std::string& name) {
    const files::CopyResult copied =
        files::copy_to_new_file(result_.source / name, staging_ / name, /*sync=*/false);
    const std::lock_guard<std::mutex> lock(mu_);
    switch (copied.step) {
      case files::CopyResult::kDone:
        ++result_.files_copied;
        result_.bytes_copied += copied.bytes;
        break;
      case files::CopyResult::kOpen:
      case files::CopyResult::kRead:
        // The source's own fault: the check of the copy reports the record, and the backup goes on.
        result_.not_copied.push_back(
            name + ": " + (copied.err == ENOENT ? "missing in the source" : errno_text(copied.err)));
        break;
      case files::CopyResult::kCreate:
      case files::CopyResult::kWrite:
        throw BackupError("cannot write " + (staging_ / name).string() + ": " + errno_text(copied.err));
    }
    ++done_;
    if (options_.on_progress && std::chrono::steady_clock::now() >= next_progress_) {
      options_.on_progress(done_, total_, result_.bytes_copied);
      next_progress_ = std::chrono::steady_clock::now() + options_.progress_every;
    }
  }

  void finish() {
    const fs::path& dest = result_.dest;
    if (!into_existing_) {
      if (int err = files::rename_no_replace(staging_, dest); err != 0) {
        throw BackupError("cannot move the copy to " + dest.string() + ": " + errno_text(err));
      }
      staging_.clear();
      files::sync_directory(dest.parent_path());
      return;
    }
    // Into the empty destination entry by entry, the database last: without it nothing there looks like a
    // data directory.
    std::vector<std::string> entries;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(staging_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name != db::DB_NAME) entries.push_back(name);
    }
    if (ec) throw BackupError("cannot list " + staging_.string() + ": " + ec.message());
    entries.push_back(db::DB_NAME);
    for (const std::string& name : entries) {
      if (int err = files::rename_no_replace(staging_ / name, dest / name); err != 0) {
        throw BackupError("cannot move " + name + " into " + dest.string() + ": " + errno_text(err));
      }
      moved_.push_back(name);
    }
    files::remove_empty_directory(staging_);
    staging_.clear();
    platform::make_owner_only(dest);
    files::sync_directory(dest);
  }

  // Removes what this backup made, and only that.
  void discard() {
    for (const std::string& name : moved_) files::remove_file(result_.dest / name);
    if (!staging_.empty()) {
      std::error_code ec;
      fs::remove_all(staging_, ec);
    }
  }

  BackupOptions options_;
  BackupResult result_;
  bool into_existing_ = false;
  fs::path staging_;
  std::vector<std::string> moved_;
  std::mutex mu_;  // guards result_, done_ and next_progress_ while files are copied side by side
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point next_progress_;
};

}  // namespace

BackupResult backup_data_dir(const fs::path& source, const fs::path& dest, const BackupOptions& options) {
  return Backup(normal_absolute(source), normal_absolute(dest), options).run();
}

}  // namespace kivo::maintenance
