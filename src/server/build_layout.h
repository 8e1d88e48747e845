// Where the program's own files lie for this start: the development run (started from the source tree) or
// the packaged build (installed, with a resource directory and an executable directory of its own). The
// .env files and the data directory are chosen from this. Start-up thread only.
//
// The packaged build is told by its installed layout alone: the executable's directory (`bin/`) with the
// installation's resource directory (`../share/kivo-corvana`, holding the bridge page) beside it. An
// installation needs nothing set by hand, and a binary in a build tree is never taken for an installed one.
//
// An installation's settings file, which an administrator edits and upgrades keep, lies in the system
// configuration directory of its prefix: `etc/kivo-corvana/kivo-server.env` under the prefix, or beside it
// when the prefix is a `usr` directory (the .deb's /usr/bin/kivo-server reads /etc/kivo-corvana/...).
#pragma once

#include <filesystem>
#include <functional>

namespace kivo::server {

struct BuildLayout {
  bool packaged = false;
  std::filesystem::path source_dir;      // development run: the source tree (holds .env and recordings/)
  std::filesystem::path resource_dir;    // files shipped with the program: bridge page, browser bundle
  std::filesystem::path executable_dir;  // the directory of the running executable
  std::filesystem::path settings_file;   // packaged build: the installation's settings file
};

// The name of the log file that an installed server keeps in its data directory.
inline constexpr const char* kLogFileName = "kivo-server.log";

// The settings file of an installation, from its executable's directory.
std::filesystem::path installed_settings_file(const std::filesystem::path& executable_dir);

// The resource directory of an installation, relative to its executable's directory.
std::filesystem::path installed_resource_dir(const std::filesystem::path& executable_dir);

// The directory of the running executable, symbolic links resolved; empty when the system does not say.
std::filesystem::path executable_directory();

// The layout for an executable in `executable_dir`: packaged when the installed resource directory beside
// it holds bridge.html (`is_file` answers for a path); otherwise the development run of `source_dir`, with
// resources in `resources/` beside the binary.
BuildLayout detect_layout(const std::filesystem::path& executable_dir,
                          const std::filesystem::path& source_dir,
                          const std::function<bool(const std::filesystem::path&)>& is_file);

// The layout of this start: detect_layout for the running executable and the tree it was built from.
BuildLayout current_layout();

}  // namespace kivo::server
