#include "server/startup.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto_utils/installation_key.h"
#include "database/session_store.h"
#include "platform/byte_budget.h"
#include "platform/data_dir_lock.h"
#include "platform/files.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/log_file.h"
#include "platform/memory_policy.h"
#include "platform/port_holder.h"
#include "platform/process_streams.h"
#include "platform/running_work.h"
#include "platform/socketio/server.h"
#include "platform/stop_signals.h"
#include "platform/system_service.h"
#include "platform/worker_pool.h"
#include "server/build_layout.h"
#include "server/data_dir.h"
#include "server/dotenv.h"
#include "server/local_token.h"
#include "server/private_files.h"
#include "server/settings.h"
#include "server/wiring.h"

namespace kivo::server {
namespace {

// How long a stop lets running record writes finish.
constexpr std::chrono::milliseconds kStopLimit{15000};

// What a stop request does: new connections are refused, running record writes get a while to finish,
// then the store is let go (its write-ahead journal folded into the database file) and the process ends.
// It ends without destructors: everything written is synced by then, and handlers still waiting on the
// cloud must not hold the exit up through them.
std::function<void(const std::string&)> stop_handler(std::shared_ptr<http::Server> server,
                                                     std::shared_ptr<RunningWork> starting,
                                                     std::shared_ptr<RunningWork> writes,
                                                     std::shared_ptr<std::optional<db::StoreHold>> store) {
  return [server = std::move(server), starting = std::move(starting), writes = std::move(writes),
          store = std::move(store)](const std::string& name) {
    // Start-up writes the data directory's own files; a stop that comes meanwhile waits for it first, and
    // it is not one of the record writes the stop reports.
    starting->stop_and_wait(kStopLimit);
    server->stop_accepting();
    const std::size_t running = writes->running();
    const std::size_t left = writes->stop_and_wait(kStopLimit);
    if (left == 0) {
      store->reset();
      // The last acknowledgement is queued as its handler returns; give the connections a moment to carry
      // it out.
      if (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      log::line("Server stopped (" + name + ")" +
                (running > 0 ? ": " + std::to_string(running) + " running record write(s) finished first"
                             : std::string()));
      std::fflush(nullptr);
      platform::end_process(0);
    }
    log::error("kivo-server: stopped (" + name + ") with " + std::to_string(left) +
               " record write(s) still running after " + std::to_string(kStopLimit.count() / 1000) +
               " s; they did not finish");
    std::fflush(nullptr);
    platform::end_process(1);
  };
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

// A new key beside records that exist: the records saved under a key this data directory no longer has
// do not read back. One line says so and how to mend it; the key files kept here still read the rest.
void warn_of_new_key(const std::filesystem::path& dir, const crypto::KeyRing& keys) {
  std::int64_t records = 0;
  try {
    records = db::count_sessions(dir);
  } catch (const std::exception&) {
    return;  // the store answers for itself when it is used
  }
  if (records == 0) return;
  const std::size_t earlier = keys.keys().size() - 1;
  const std::string mend = "stop the server, put kivo.key back into " + dir.string() +
                           " from a backup and start it again; what is saved meanwhile stays readable";
  if (earlier == 0) {
    log::line("[crypto] A new installation key was made, but the database already holds " +
              std::to_string(records) + " record(s), and no earlier key is kept in " + dir.string() +
              ": the records saved before do not read back until their key returns. To mend it, " + mend +
              ".");
  } else {
    log::line("[crypto] A new installation key was made, but the database already holds " +
              std::to_string(records) + " record(s); the " + std::to_string(earlier) +
              " earlier key(s) kept here still read the records saved under them. If `kivo-server check` "
              "names records whose key is missing, " +
              mend + ".");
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
  prepare_standard_streams();

  // 2. .env files, by the build this start is.
  const BuildLayout layout = current_layout();
  const DotenvReport dotenv = load_dotenv_files(layout);
  // Patient text in log lines: an installation logs only its length unless told otherwise.
  log::show_patient_text(!layout.packaged || read_log_patient_text(process_env));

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
  std::shared_ptr<http::Server> server;
  std::shared_ptr<sio::Server> sockets;
  try {
    server = std::make_shared<http::Server>(router, pool, server_options);
    sockets = sio::Server::create(server->io_context(), pool, socket_options);
    server->mount("/socket.io/", sockets);
  } catch (const std::exception& e) {
    return stop(std::string("cannot set up the server: ") + e.what());
  }

  // Stop requests from here on. One that comes while start-up runs waits for it, as start-up writes the
  // data directory's own files.
  auto startup = std::make_shared<RunningWork>();
  std::optional<RunningWork::Ticket> starting = startup->begin();
  // Held open from step 8 on; a stop lets go of it once the record writes are done.
  auto store = std::make_shared<std::optional<db::StoreHold>>();
  try {
    platform::handle_stop_requests(stop_handler(server, startup, context.running_work, store));
  } catch (const std::exception& e) {
    return stop(e.what());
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

  // 7. Data directory, its lock and the port: nothing is written in the directory until this start holds
  // both, so a second start (or one whose port is taken) leaves the running server's files as they are.
  context.recordings_dir =
      choose_data_dir(layout, options.data_dir, this_operating_system(), home_directory(), process_env);
  const std::filesystem::path& dir = context.recordings_dir;
  std::unique_ptr<platform::DirectoryLock> dir_lock;
  auto lock_dir = [&]() -> std::optional<std::string> {
    platform::LockAttempt attempt = platform::lock_directory(dir);
    if (attempt.lock) {
      dir_lock = std::move(attempt.lock);
      return std::nullopt;
    }
    if (attempt.in_use) {
      return "the data directory " + dir.string() + " is in use by another kivo-server" +
             (attempt.holder_pid ? " (process " + std::to_string(*attempt.holder_pid) + ")" : std::string()) +
             "; stop it first, or start this one with another --data-dir";
    }
    return "cannot lock the data directory " + dir.string() + ": " + attempt.error;
  };
  std::error_code dir_ec;
  const bool dir_existed = std::filesystem::is_directory(dir, dir_ec);
  if (dir_existed) {
    if (auto refusal = lock_dir()) return stop(*refusal);
  }
  try {
    server->listen();
  } catch (const http::PortInUse& e) {
    const std::string why = e.what();
    const std::optional<long> holder = platform::port_holder(server_options.port);
    return stop(why + " (" +
                (holder ? "process " + std::to_string(*holder) + " holds the port"
                        : std::string("another program holds the port")) +
                "; start with --port N to use another)");
  } catch (const std::exception& e) {
    return stop(e.what());
  }
  if (!dir_existed) {
    if (auto error = ensure_data_dir(dir))
      return stop("cannot use the data directory " + dir.string() + ": " + *error);
    if (auto refusal = lock_dir()) return stop(*refusal);
  }
  // An installed server is mostly started by the app, whose output nobody sees, and a service has no
  // output at all: its log also goes to a file in the data directory, from the first line written there on.
  std::optional<std::filesystem::path> log_file;
  if (layout.packaged || options.as_service) {
    std::string error;
    if (auto file = log::LogFile::open(dir / kLogFileName, &error)) {
      log_file = file->path();
      log::add_sink(std::move(file));
    } else {
      log::error("kivo-server: cannot write the log file " + (dir / kLogFileName).string() + ": " + error);
    }
  }
  const PrivacyResult privacy = make_data_dir_private(dir);
  if (!privacy.tightened.empty()) {
    std::string list;
    for (const std::string& t : privacy.tightened) list += (list.empty() ? "" : ", ") + t;
    log::line("[data-dir] made owner-only, so that other accounts on this computer cannot read them: " +
              list);
  }
  for (const std::string& f : privacy.failures) log::error("[data-dir] cannot make owner-only: " + f);
  std::vector<std::string> leftover_failures;
  const std::vector<std::string> leftovers = files::remove_temporary_files(dir, &leftover_failures);
  if (!leftovers.empty()) {
    log::line("[data-dir] removed " + std::to_string(leftovers.size()) +
              " unfinished file(s) of writes cut off when the server last ended");
  }
  for (const std::string& f : leftover_failures)
    log::error("[data-dir] cannot remove an unfinished file: " + f);

  // 8. Database, held open while the server runs.
  try {
    db::init_db(context.recordings_dir);
    store->emplace(context.recordings_dir);
  } catch (const std::exception& e) {
    return stop("cannot open the database in " + context.recordings_dir.string() + ": " + e.what());
  }

  // 9. Installation key. The key code handles its own file failures; what escapes it is fatal.
  try {
    crypto::LoadedKeys loaded = crypto::load_key_ring(context.recordings_dir);
    context.keys = std::move(loaded.ring);
    if (loaded.made_new) warn_of_new_key(context.recordings_dir, context.keys);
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

  // 13. Serve until a stop request.
  starting.reset();
  platform::report_serving();
  server->run();
  return 0;
}

}  // namespace kivo::server
