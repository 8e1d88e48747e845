// The command line as UTF-8 text on every system. Windows hands main() its arguments in the ANSI code page,
// which cannot hold every name (a Korean user name in a path); its form reads the UTF-16 command line
// instead. Call from main, before other threads start.
#pragma once

#include <string>
#include <vector>

namespace kivo {

// argv[0] to argv[argc - 1] as UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kivo
