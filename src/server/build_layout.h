// Where the program's own files lie for this start: the development run (started from the source tree) or
// the packaged build (installed, with a resource directory and an executable directory of its own). The
// .env files and the data directory are chosen from this. Start-up thread only.
#pragma once

#include <filesystem>

namespace kivo::server {

struct BuildLayout {
  bool packaged = false;
  std::filesystem::path source_dir;      // development run: the source tree (holds .env and recordings/)
  std::filesystem::path resource_dir;    // files shipped with the program: bridge page, browser bundle
  std::filesystem::path executable_dir;  // the directory of the running executable
};

// The directory of the running executable; empty when the system does not say.
std::filesystem::path executable_directory();

// The development run: the source tree the binary was built from, resources beside the binary.
BuildLayout development_layout();

}  // namespace kivo::server
