#include "server/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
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
#include "platform/memory_policy.h"
#include "platform/running_work.h"
#include "platform/socketio/server.h"
#include "platform/stop_signals.h"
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

void load_dotenv_files(const BuildLayout& layout) {
  ProcessEnvironment env;
  for (const DotenvSource& source : dotenv_sources(layout)) {
    std::string error;
    if (load_dotenv(source.file, source.override, env, &error) == DotenvLoad::kUnreadable) {
      log::error("kivo-server: skipped " + source.file.string() + ": " + error);
    }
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
  log::line("[crypto] A new installation key was made, but the database already holds " +
            std::to_string(records) + " record(s); " + std::to_string(keys.keys().size() - 1) +
            " earlier key(s) kept in this data directory still read theirs. Records saved under a key "
            "that is not kept here do not read back (`kivo-server check` names them): stop the server, "
            "put the kivo.key of a backup back into " +
            dir.string() + " and start again; nothing saved since is lost.");
}

}  // namespace

std::filesystem::path configured_data_dir(const std::optional<std::filesystem::path>& override_dir) {
  const BuildLayout layout = current_layout();
  load_dotenv_files(layout);
  return choose_data_dir(layout, override_dir, this_operating_system(), home_directory(), process_env);
}

int run(const StartupOptions& options) {
  return_large_blocks_on_free();

  // 1. Output streams.
  prepare_output_streams();

  // 2. .env files, by the build this start is.
  const BuildLayout layout = current_layout();
  load_dotenv_files(layout);

  // 3. Cloud URLs.
  AppContext context;
  context.resource_dir = layout.resource_dir;
  context.settings.next_api_url = read_next_api_url(process_env);
  context.settings.insight_query_api_url =
      read_insight_query_api_url(process_env, context.settings.next_api_url);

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
  context.settings.auth_me_url = read_auth_me_url(process_env, context.settings.next_api_url);
  context.settings.soap_timeout = read_soap_timeout(process_env);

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
  } catch (const std::exception& e) {
    return stop(std::string(e.what()) +
                " (another program holds the port; start with --port N to use another)");
  }
  if (!dir_existed) {
    if (auto error = ensure_data_dir(dir))
      return stop("cannot use the data directory " + dir.string() + ": " + *error);
    if (auto refusal = lock_dir()) return stop(*refusal);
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
  std::optional<db::StoreHold> store;
  try {
    db::init_db(context.recordings_dir);
    store.emplace(context.recordings_dir);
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
  log::line("[Config] NEXT_API_URL = " + context.settings.next_api_url);

  // 13. Serve until a stop request: new connections are refused, running record writes get a while to
  // finish, then the process ends. It ends by _exit: everything written is synced by then, and handlers
  // still waiting on the cloud must not hold the exit up through the destructors.
  try {
    platform::handle_stop_requests([&server, writes = context.running_work](const std::string& name) {
      server->stop_accepting();
      const std::size_t running = writes->running();
      const std::size_t left = writes->stop_and_wait(kStopLimit);
      if (left == 0) {
        // The last acknowledgement is queued as its handler returns; give the connections a moment to
        // carry it out.
        if (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        log::line("Server stopped (" + name + ")" +
                  (running > 0 ? ": " + std::to_string(running) + " running record write(s) finished first"
                               : std::string()));
        std::fflush(nullptr);
        ::_exit(0);
      }
      log::error("kivo-server: stopped (" + name + ") with " + std::to_string(left) +
                 " record write(s) still running after " + std::to_string(kStopLimit.count() / 1000) +
                 " s; they did not finish");
      std::fflush(nullptr);
      ::_exit(1);
    });
  } catch (const std::exception& e) {
    return stop(e.what());
  }
  server->run();
  return 0;
}

}  // namespace kivo::server
