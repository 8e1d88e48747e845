// Where the running program's file is, for finding what is installed beside it. Call
// remember_program_argument from main before other threads start; the rest from any thread.
#pragma once

#include <filesystem>

namespace kivo {

// Hands over argv[0] and notes the working directory, for systems that cannot otherwise tell where the
// program is (the plain POSIX form resolves argv[0] as the shell did: a path, or a name found on PATH).
void remember_program_argument(const char* argv0);

// The running executable's full path, symbolic links resolved; empty when it cannot be told.
std::filesystem::path executable_path();

}  // namespace kivo
