// The maintenance commands of the kivo-server program: `check`, `backup` and `restore`, run instead of the
// server.
// Each takes its own arguments (those after the command's name), writes its report to standard output and
// its progress lines and failures to standard error, and returns the process's exit status: 0 when every
// record reads back whole (for a backup: in the copy, with nothing left out), 1 otherwise, 2 for a usage
// error. Main thread only.
#pragma once

#include <span>

namespace kivo::maintenance {

// The commands' part of `kivo-server --help`.
extern const char* const kCommandsUsage;

// kivo-server check [--data-dir DIR]
int check_command(std::span<char* const> args);
// kivo-server backup DEST [--data-dir DIR]
int backup_command(std::span<char* const> args);
// kivo-server restore BACKUP [--data-dir DIR]
int restore_command(std::span<char* const> args);

}  // namespace kivo::maintenance
