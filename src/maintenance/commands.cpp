#include "maintenance/commands.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "maintenance/data_backup.h"
#include "maintenance/data_check.h"
#include "maintenance/data_restore.h"
#include "platform/utf8_path.h"
#include "server/startup.h"

namespace kivo::maintenance {

const char* const kCommandsUsage =
    "       kivo-server check [--data-dir DIR]\n"
    "       kivo-server backup DEST [--data-dir DIR]\n"
    "       kivo-server restore BACKUP [--data-dir DIR]\n"
    "\n"
    "  check           check the database's structure, read every record of the data directory and say\n"
    "                  whether its transcript, recording parts, note and metadata exist and decrypt with\n"
    "                  a key of the installation, with the next step for each problem; list record files\n"
    "                  no record names and files a save left unfinished; warn about a key or token file\n"
    "                  that other users can read. Changes nothing. Exit status 0 only when the database\n"
    "                  is sound and every record reads back whole.\n"
    "  backup DEST     copy the data directory, also while the server runs (database, key, every file a\n"
    "                  record names, every key file), into DEST, which must be new or empty; the copy is\n"
    "                  readable by the owner only and is then checked as above. Changes nothing in the\n"
    "                  data directory. A backup cut short leaves only a hidden .partial directory.\n"
    "  restore BACKUP  put a backup into the data directory, which must hold no records (a new or empty\n"
    "                  directory, or one a server saved nothing in) and have no server running, then\n"
    "                  check it as above. The data directory may lie anywhere, on any computer: records\n"
    "                  find their files by name. Replaces nothing; a key already there is kept.\n";

namespace {

struct Args {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> dest;
};

int usage_error(const char* command, const std::string& message) {
  std::fprintf(stderr, "kivo-server %s: %s\nUsage: kivo-server %s\n", command, message.c_str(),
               std::string_view(command) == "check"    ? "check [--data-dir DIR]"
               : std::string_view(command) == "backup" ? "backup DEST [--data-dir DIR]"
                                                       : "restore BACKUP [--data-dir DIR]");
  return 2;
}

// Parses [--data-dir DIR | --data-dir=DIR] and, when `takes_dest`, one positional DEST. Nothing, with the
// exit `status`, for arguments that do not parse (said on standard error) and for --help (the usage printed).
std::optional<Args> parse(const char* command, std::span<char* const> args, bool takes_dest, int& status) {
  Args out;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help") {
      help = true;
    } else if (arg == "--data-dir" || arg.starts_with("--data-dir=")) {
      std::string_view value;
      if (arg == "--data-dir") {
        if (i + 1 >= args.size())
          return status = usage_error(command, "--data-dir needs a value"), std::nullopt;
        value = args[++i];
      } else {
        value = arg.substr(std::string_view("--data-dir=").size());
      }
      if (value.empty()) return status = usage_error(command, "--data-dir needs a directory"), std::nullopt;
      out.data_dir = utf8_path(value);
    } else if (takes_dest && !out.dest && !arg.starts_with("--") && !arg.empty()) {
      out.dest = std::string(arg);
    } else {
      return status = usage_error(command, "unexpected argument: " + std::string(arg)), std::nullopt;
    }
  }
  if (help) {
    std::printf("Usage:\n%s", kCommandsUsage);
    return status = 0, std::nullopt;
  }
  if (takes_dest && !out.dest) {
    return status = usage_error(command, std::string_view(command) == "restore"
                                             ? "name the backup's directory BACKUP"
                                             : "name the backup's directory DEST"),
           std::nullopt;
  }
  return out;
}

void print_progress(const char* tag, const std::string& text) {
  std::fprintf(stderr, "[%s] %s\n", tag, text.c_str());
  std::fflush(stderr);
}

// Runs the check of `dir`, printing every record as it goes; true when every record reads back whole.
bool run_check(const std::filesystem::path& dir, const std::filesystem::path& stored_dir) {
  CheckOptions options;
  options.stored_dir = stored_dir;
  options.on_record = [&dir](const RecordCheck& record) {
    std::printf("%s\n%s", describe(record).c_str(), advice(record, dir).c_str());
  };
  options.on_progress = [](std::int64_t done, std::int64_t total) {
    print_progress("check", std::to_string(done) + " of " + std::to_string(total) + " records checked");
  };
  std::printf("Checking %s\n", dir.string().c_str());
  const CheckReport report = check_data_dir(dir, options);
  std::fputs(describe_summary(report).c_str(), stdout);
  std::fflush(stdout);
  return report.ok();
}

std::string mib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int check_command(std::span<char* const> args) {
  int status = 0;
  const std::optional<Args> parsed = parse("check", args, false, status);
  if (!parsed) return status;
  const std::filesystem::path dir = server::configured_data_dir(parsed->data_dir);
  return run_check(dir, {}) ? 0 : 1;
}

int backup_command(std::span<char* const> args) {
  int status = 0;
  const std::optional<Args> parsed = parse("backup", args, true, status);
  if (!parsed) return status;
  const std::filesystem::path source = server::configured_data_dir(parsed->data_dir);
  BackupOptions options;
  options.on_progress = [](std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    print_progress("backup", std::to_string(done) + " of " + std::to_string(total) + " files copied (" +
                                 mib(bytes) + ")");
  };
  BackupResult result;
  try {
    std::printf("Backing up %s to %s\n", source.string().c_str(), parsed->dest->c_str());
    std::fflush(stdout);
    result = backup_data_dir(source, utf8_path(*parsed->dest), options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo-server backup: %s\n", e.what());
    return 1;
  }
  std::printf("Copied the database (%lld records) and %llu files (%s) into %s\n",
              static_cast<long long>(result.records), static_cast<unsigned long long>(result.files_copied),
              mib(result.bytes_copied).c_str(), result.dest.string().c_str());
  for (const std::string& missing : result.not_copied) std::printf("not copied: %s\n", missing.c_str());
  const bool whole = run_check(result.dest, result.source);
  return whole && result.not_copied.empty() ? 0 : 1;
}

int restore_command(std::span<char* const> args) {
  int status = 0;
  const std::optional<Args> parsed = parse("restore", args, true, status);
  if (!parsed) return status;
  const std::filesystem::path dest = server::configured_data_dir(parsed->data_dir);
  RestoreResult result;
  try {
    std::printf("Restoring %s into %s\n", parsed->dest->c_str(), dest.string().c_str());
    std::fflush(stdout);
    result = restore_data_dir(utf8_path(*parsed->dest), dest);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo-server restore: %s\n", e.what());
    return 1;
  }
  std::printf("Restored the database (%lld records) and %llu files into %s\n",
              static_cast<long long>(result.records), static_cast<unsigned long long>(result.files_copied),
              result.dest.string().c_str());
  for (const std::string& aside : result.kept_aside)
    std::printf("kept the key that was there: %s\n", aside.c_str());
  for (const std::string& skipped : result.skipped) std::printf("not restored: %s\n", skipped.c_str());
  return run_check(result.dest, {}) ? 0 : 1;
}

}  // namespace kivo::maintenance
