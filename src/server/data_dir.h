// The data directory (RECORDINGS_DIR): the folder that holds the session database, the installation key,
// the trust-token file and the record files. Chosen once at start-up and read-only afterwards.
//
// Choosing is a pure function of the operating system, the home directory and an environment lookup, so
// the rules of every system can be checked on any system. Start-up thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/operating_system.h"
#include "server/build_layout.h"
#include "server/settings.h"

namespace kivo::server {

using kivo::OperatingSystem;
using kivo::this_operating_system;  // the system this binary was built for

// The packaged build's data directory: a base folder by system, then KIVO/recordings. Windows: APPDATA when
// set and not empty, else home\AppData\Roaming; macOS: home/Library/Application Support; other systems:
// XDG_CONFIG_HOME when set and not empty, else home/.config.
std::filesystem::path packaged_data_dir(OperatingSystem os, const std::filesystem::path& home,
                                        const EnvLookup& env);

// The development run's data directory: recordings/ in the source tree.
std::filesystem::path development_data_dir(const std::filesystem::path& source_dir);

// The data directory of this start: `override_dir` when given (made absolute), else by the build's rules.
std::filesystem::path choose_data_dir(const BuildLayout& layout,
                                      const std::optional<std::filesystem::path>& override_dir,
                                      OperatingSystem os, const std::filesystem::path& home,
                                      const EnvLookup& env);

// The user's home directory (HOME, else the password database); empty when neither says.
std::filesystem::path home_directory();

// Creates `dir` with every missing parent, `dir` itself owner-only; a directory that exists is used as
// found. Returns the failure's
// description, or nothing on success. A file in the directory's place is a failure and is left alone.
std::optional<std::string> ensure_data_dir(const std::filesystem::path& dir);

}  // namespace kivo::server
