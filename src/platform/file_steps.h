// The native steps under the whole-file code that every system shares (files.cpp): each system's form of
// files (files_posix.cpp, files_windows.cpp) defines them. Failures are errno values, as in files.h.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace kivo::files::steps {

// Closes the descriptor `fd`; 0 or the errno.
int close_descriptor(int fd) noexcept;

// Creates `path` for writing, owner-only, failing when anything is in its place (a symbolic link too):
// the descriptor, or -1 with errno set.
int create_exclusive(const std::filesystem::path& path);

// Writes all of `data` at the file position of `fd`; 0 or the errno.
int write_all(int fd, std::string_view data);

// Brings the file's data and size to the disk; 0 or the errno.
int sync(int fd);

// Built on those (files.cpp), for the forms' copy_to_new_file: copies the rest of `in`, from its file
// position, to `out` by reads and writes, adding what it wrote to `result.bytes`; a failing read or write
// sets `result` to kRead or kWrite with its errno.
void copy_rest(int in, int out, CopyResult& result);

}  // namespace kivo::files::steps
