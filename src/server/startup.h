// Start-up: prepares everything in a fixed order on the calling thread (output streams, .env files,
// settings, the server objects, the trust token, the data directory's lock and the listening socket, both
// before anything is written in the directory, its files made owner-only and what interrupted writes left
// removed, the database, the installation key, the token file, the handlers), then serves until a stop
// request (SIGTERM, SIGINT, SIGHUP), which lets running record writes finish first.
//
// Call once, from main (or from the service thread that main hands the process to, while main's thread only
// waits on the service manager), before any other thread exists (loading .env files changes the
// environment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "server/dotenv.h"

namespace kivo::server {

struct StartupOptions {
  std::optional<std::uint16_t> port;              // default 5001
  std::optional<std::filesystem::path> data_dir;  // default: the build's data directory
  bool as_service = false;                        // run by the service manager: no console to log to
};

inline constexpr std::uint16_t kDefaultPort = 5001;

// Returns the process's exit status: 1 after a failure that stops start-up (reported on standard error
// as one "kivo-server: ..." line), 0 when serving ended.
int run(const StartupOptions& options);

// The data directory that a start with `override_dir` would use, the build's .env files loaded first as a
// start loads them (they may set XDG_CONFIG_HOME). Nothing is created. For the maintenance commands, which
// run instead of a start and must look where the server keeps its data.
std::filesystem::path configured_data_dir(const std::optional<std::filesystem::path>& override_dir);

// Where a start with `override_dir` would keep and read things, for --help: its data directory, the .env
// files it looks for in order, and its log file (installed only). Nothing is created.
struct Whereabouts {
  bool packaged = false;
  std::filesystem::path data_dir;
  std::vector<DotenvSource> dotenv;
  std::optional<std::filesystem::path> log_file;
};
Whereabouts whereabouts(const std::optional<std::filesystem::path>& override_dir);

}  // namespace kivo::server
