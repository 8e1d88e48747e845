#include "server/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto_utils/fernet.h"
#include "database/session_store.h"
#include "platform/byte_budget.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/log_file.h"
#include "platform/memory_policy.h"
#include "platform/socketio/server.h"
#include "platform/worker_pool.h"
#include "server/build_layout.h"
#include "server/data_dir.h"
#include "server/dotenv.h"
#include "server/local_token.h"
#include "server/settings.h"
#include "server/wiring.h"

namespace kivo::server {
namespace {

// What we write is UTF-8 already and POSIX streams carry bytes as they are, so there is nothing to switch.
// A closed standard output must not kill the server at its next log line, though. And a standard stream
// that we were started without leaves its number free: the next file or socket opened would take it, and
// log lines would land in a record file, the database or a client's connection. Such a stream is pointed
// at /dev/null instead, before anything else is opened. Likewise a file-size limit (ulimit -f) must make a
// record file's write fail, which the save reports and cleans up, rather than end the server mid-save.
void prepare_output_streams() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Usually lands on `fd` itself, the lowest free number, as the ones below it are open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

int stop(const std::string& message) {
  log::error("kivo-server: " + message);
  return 1;
}

// What loading the .env files found: the files read, and a line for each line of theirs that was skipped.
struct DotenvReport {
  std::vector<std::filesystem::path> read;
  std::vector<std::string> problems;
};

DotenvReport load_dotenv_files(const BuildLayout& layout) {
  DotenvReport report;
  ProcessEnvironment env;
  for (const DotenvSource& source : dotenv_sources(layout)) {
    std::string error;
    std::vector<std::size_t> skipped;
    const DotenvLoad load = load_dotenv(source.file, source.override, env, &error, &skipped);
    if (load == DotenvLoad::kUnreadable)
      log::error("kivo-server: skipped " + source.file.string() + ": " + error);
    if (load == DotenvLoad::kLoaded) report.read.push_back(source.file);
    // The line itself is not shown: it may hold a secret with a quote missing.
    for (std::size_t line : skipped) {
      report.problems.push_back("[Config] " + source.file.string() + " line " + std::to_string(line) +
                                " is not NAME=VALUE: skipped");
    }
  }
  return report;
}

std::string joined(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const std::filesystem::path& file : files) out += (out.empty() ? "" : ", ") + file.string();
  return out;
}

// The lines after "[Config] NEXT_API_URL = ...": what this start runs with, what it could not use, and
// whether the cloud service is only the build's placeholder.
void log_banner(const BuildLayout& layout, const AppContext& context, std::uint16_t port,
                const DotenvReport& dotenv, const std::vector<std::string>& problems,
                const std::optional<std::filesystem::path>& log_file) {
  log::line(std::string("[Config] kivo-server " KIVO_VERSION ", ") +
            (layout.packaged ? "installed" : "development run"));
  log::line("[Config] data directory: " + context.recordings_dir.string());
  log::line("[Config] listening on 127.0.0.1 port " + std::to_string(port));
  log::line("[Config] cloud SOAP writing: " + context.settings.next_api_url);
  log::line("[Config] cloud query parsing: " + context.settings.insight_query_api_url);
  log::line("[Config] cloud token check: " + context.settings.auth_me_url);
  log::line("[Config] SOAP writing time limit: " + std::to_string(context.settings.soap_timeout.count()) +
            " s");
  std::vector<std::filesystem::path> looked_for;
  for (const DotenvSource& source : dotenv_sources(layout)) looked_for.push_back(source.file);
  log::line("[Config] settings read from: " +
            (dotenv.read.empty() ? "none (looked for " + joined(looked_for) + ")" : joined(dotenv.read)));
  log::line("[Config] log file: " +
            (log_file ? log_file->string() : std::string("none, standard output only")));
  for (const std::string& problem : dotenv.problems) log::line(problem);
  for (const std::string& problem : problems) log::line(problem);
  if (uses_origin(context.settings, KIVO_CLOUD_PLACEHOLDER_ORIGIN)) {
    log::line(
        "[Config] WARNING: the cloud service URL is this build's placeholder " KIVO_CLOUD_PLACEHOLDER_ORIGIN
        ", where no service answers: SOAP notes, record searches by sentence and logins will fail until "
        "NEXT_API_URL is set in " +
        looked_for.front().string());
  }
}

}  // namespace

std::filesystem::path configured_data_dir(const std::optional<std::filesystem::path>& override_dir) {
  const BuildLayout layout = current_layout();
  load_dotenv_files(layout);
  return choose_data_dir(layout, override_dir, this_operating_system(), home_directory(), process_env);
}

Whereabouts whereabouts(const std::optional<std::filesystem::path>& override_dir) {
  const BuildLayout layout = current_layout();
  Whereabouts out;
  out.packaged = layout.packaged;
  out.dotenv = dotenv_sources(layout);
  out.data_dir = configured_data_dir(override_dir);
  if (layout.packaged) out.log_file = out.data_dir / kLogFileName;
  return out;
}

int run(const StartupOptions& options) {
  return_large_blocks_on_free();

  // 1. Output streams.
  prepare_output_streams();

  // 2. .env files, by the build this start is.
  const BuildLayout layout = current_layout();
  const DotenvReport dotenv = load_dotenv_files(layout);

  // 3. Cloud URLs, each judged now so that a setting that cannot work is reported at start (step 12).
  const CheckedSettings checked = read_checked_settings(process_env);
  AppContext context;
  context.resource_dir = layout.resource_dir;
  context.settings.next_api_url = checked.settings.next_api_url;
  context.settings.insight_query_api_url = checked.settings.insight_query_api_url;

  // 4. Server objects; nothing listens yet.
  WorkerPool pool;
  http::Router router;
  http::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.port = options.port.value_or(kDefaultPort);
  sio::Options socket_options;
  // Request bodies and Socket.IO messages still arriving share one memory budget: two of the largest
  // messages at once.
  auto incoming = std::make_shared<ByteBudget>(2 * socket_options.max_payload);
  server_options.incoming_budget = incoming;
  socket_options.incoming_budget = incoming;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<sio::Server> sockets;
  try {
    server = std::make_unique<http::Server>(router, pool, server_options);
    sockets = sio::Server::create(server->io_context(), pool, socket_options);
    server->mount("/socket.io/", sockets);
  } catch (const std::exception& e) {
    return stop(std::string("cannot set up the server: ") + e.what());
  }

  // 5. Trust token.
  try {
    context.local_token = make_local_token();
  } catch (const std::exception& e) {
    return stop(e.what());
  }

  // 6. Token-check URL (and the SOAP time limit the cloud client uses).
  context.settings.auth_me_url = checked.settings.auth_me_url;
  context.settings.soap_timeout = checked.settings.soap_timeout;

  // 7. Data directory.
  context.recordings_dir =
      choose_data_dir(layout, options.data_dir, this_operating_system(), home_directory(), process_env);
  if (auto error = ensure_data_dir(context.recordings_dir)) {
    return stop("cannot use the data directory " + context.recordings_dir.string() + ": " + *error);
  }
  // An installed server is mostly started by the app, whose output nobody sees: its log also goes to a
  // file in the data directory.
  std::optional<std::filesystem::path> log_file;
  if (layout.packaged) {
    std::string error;
    if (auto file = log::LogFile::open(context.recordings_dir / kLogFileName, &error)) {
      log_file = file->path();
      log::add_sink(std::move(file));
    } else {
      log::error("kivo-server: cannot write the log file " +
                 (context.recordings_dir / kLogFileName).string() + ": " + error);
    }
  }

  // 8. Database.
  try {
    db::init_db(context.recordings_dir);
  } catch (const std::exception& e) {
    return stop("cannot open the database in " + context.recordings_dir.string() + ": " + e.what());
  }

  // 9. Installation key. The key code handles its own file failures; what escapes it is fatal.
  try {
    context.keys = crypto::KeyRing(crypto::load_or_create_key(context.recordings_dir));
  } catch (const std::exception& e) {
    return stop(std::string("cannot load the installation key: ") + e.what());
  }

  // 10. Token file. Clients that read it cannot register without it, but the bridge page still can.
  if (auto error = write_local_token(local_token_path(context.recordings_dir), context.local_token)) {
    log::line("[local-token] write failed: " + *error);
  }

  // 11. Handlers.
  try {
    register_handlers(router, sockets->of("/"), context);
  } catch (const std::exception& e) {
    return stop(std::string("cannot set up the handlers: ") + e.what());
  }

  // 12. Start-up log lines.
  log::line("Starting Server...");
  log::line("[Config] NEXT_API_URL = " + read_next_api_url(process_env));
  log_banner(layout, context, server_options.port, dotenv, checked.problems, log_file);

  // 13. Listen and serve.
  try {
    server->listen();
  } catch (const std::exception& e) {
    return stop(e.what());  // names the address and the system's reason
  }
  server->run();
  return 0;
}

}  // namespace kivo::server
