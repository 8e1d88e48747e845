// kivo-server: parses the command line, then hands over to start-up.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/commands.h"
#include "platform/executable_path.h"
#include "platform/log_file.h"
#include "platform/process_streams.h"
#include "platform/program_arguments.h"
#include "platform/system_service.h"
#include "platform/utf8_path.h"
#include "server/startup.h"

namespace {

constexpr const char* kUsage =
    "Usage: kivo-server [--port N] [--data-dir DIR]\n"
    "       kivo-server service [--port N] [--data-dir DIR]\n";
constexpr const char* kServerUsage =
    "  service         serve as a Windows service: the service control manager starts and stops it;\n"
    "                  the flags below apply, and the log goes to the data directory's log file\n"
    "\n"
    "  --port N        listen on 127.0.0.1 port N (1-65535; default 5001)\n"
    "  --data-dir DIR  keep the database, key and records in DIR\n"
    "  --help          show this help\n"
    "  --version       show the version\n";

void print_usage(std::FILE* to) {
  std::fputs(kUsage, to);
  std::fputs(kivo::maintenance::kCommandsUsage, to);
  std::fputs(kServerUsage, to);
}

// --help also says where this installation keeps and reads things.
void print_help(const std::optional<std::filesystem::path>& data_dir) {
  print_usage(stdout);
  const kivo::server::Whereabouts where = kivo::server::whereabouts(data_dir);
  std::printf(
      "\nData directory: %s\n  (patient_data.db, the installation key kivo.key, .local_token, record "
      "files)\n",
      where.data_dir.string().c_str());
  std::puts(
      "Settings (environment variables, or NAME=VALUE lines in the .env files below):\n"
      "  NEXT_API_URL           cloud SOAP-writing URL\n"
      "  INSIGHT_QUERY_API_URL  cloud query-parsing URL (derived from NEXT_API_URL)\n"
      "  AUTH_ME_URL            cloud token-check URL (derived from NEXT_API_URL)\n"
      "  SOAP_TIMEOUT_SECONDS   time limit of a SOAP-writing request (1-86400, default 180)\n"
      "  KIVO_ENCRYPTION_SECRET passphrase mixed into a newly made installation key");
  std::puts(".env files, in the order read:");
  for (const kivo::server::DotenvSource& source : where.dotenv) {
    std::printf("  %s (%s)\n", source.file.string().c_str(),
                source.override ? "overrides the environment" : "does not override the environment");
  }
  if (where.log_file) {
    std::printf("Log file: %s (beside standard output; at most %ju MiB, older lines in %s.1 to .%d)\n",
                where.log_file->string().c_str(), kivo::log::kLogFileMaxBytes >> 20,
                where.log_file->filename().string().c_str(), kivo::log::kLogFilesKept);
  } else {
    std::puts("Log file: none for a development run (standard output only)");
  }
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kivo-server: %s\n", message.c_str());
  print_usage(stderr);
  return 2;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::prepare_standard_streams();
  // The arguments as UTF-8 on every system; `argv` points into them from here on.
  std::vector<std::string> arguments = kivo::program_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : arguments) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  argv = pointers.data();
  kivo::remember_program_argument(argc > 0 ? argv[0] : nullptr);
  if (argc >= 2) {
    const std::string_view command = argv[1];
    const std::span<char* const> rest(argv + 2, static_cast<std::size_t>(argc - 2));
    if (command == "check") return kivo::maintenance::check_command(rest);
    if (command == "backup") return kivo::maintenance::backup_command(rest);
    if (command == "restore") return kivo::maintenance::restore_command(rest);
  }
  kivo::server::StartupOptions options;
  // Run by the service manager: the same server and flags, its stop the manager's.
  options.as_service = argc >= 2 && std::string_view(argv[1]) == "service";
  bool help = false;
  for (int i = options.as_service ? 2 : 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };

    if (name == "--help" && !has_value) {
      help = true;  // after the other flags, so that --data-dir DIR --help names DIR
      continue;
    }
    if (name == "--version" && !has_value) {
      std::puts("kivo-server " KIVO_VERSION);
      return 0;
    }
    if (name == "--port") {
      std::uint16_t port = 0;
      if (!take_value()) return usage_error("--port needs a value");
      if (!parse_port(value, port)) return usage_error("--port needs a number from 1 to 65535");
      options.port = port;
    } else if (name == "--data-dir") {
      if (!take_value()) return usage_error("--data-dir needs a value");
      if (value.empty()) return usage_error("--data-dir needs a directory");
      options.data_dir = kivo::utf8_path(value);
    } else {
      return usage_error("unknown argument: " + std::string(arg));
    }
  }
  if (help) {
    print_help(options.data_dir);
    return 0;
  }
  if (options.as_service) return kivo::platform::run_as_service([&] { return kivo::server::run(options); });
  return kivo::server::run(options);
}
