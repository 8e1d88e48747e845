#include "platform/program_arguments.h"

namespace kivo {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace kivo
