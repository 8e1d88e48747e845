// GET /bridge and the Socket.IO browser client the page loads from this server. Both files are read at
// request time from the resource directory, so a missing file fails its route alone.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "live/bridge_page.h"
#include "live/live.h"
#include "platform/log.h"

namespace kivo::live {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

void register_bridge_route(http::Router& router, const std::filesystem::path& resource_dir,
                           const std::string& local_token) {
  const std::filesystem::path page_path = resource_dir / "bridge.html";
  const std::filesystem::path client_path = resource_dir / "socket.io.min.js";

  router.add("GET", "/bridge", [page_path, local_token](const http::Request& request) {
    // The page carries the trust token: only processes of the OS user the server runs as (the app and the
    // hidden window it opens) may have it, not another account on the same computer.
    if (!request.from_this_user()) return http::Response::json(403, Json{{"error", "Forbidden"}});
    const auto page_template = read_file(page_path);
    if (!page_template) {
      log::error("[bridge] cannot read the page template " + page_path.string());
      return http::Response::json(500, Json{{"error", "bridge page template is missing"}});
    }
    // The page carries this start's token: a cached copy would be refused after a restart. It runs in a
    // window of its own; framed by a page of another origin it would register and relay into the trusted
    // room on that page's behalf, so only this origin may frame it.
    return http::Response::text(200, render_bridge_page(*page_template, local_token))
        .with_header("Cache-Control", "no-store")
        .with_header("Content-Security-Policy", "frame-ancestors 'self'")
        .with_header("X-Frame-Options", "SAMEORIGIN");
  });

  router.add("GET", "/bridge/socket.io.min.js", [client_path](const http::Request&) {
    auto script = read_file(client_path);
    if (!script) return http::Response::json(404, Json{{"error", "not found"}});
    return http::Response::bytes(200, std::move(*script), "application/javascript; charset=utf-8");
  });
}

}  // namespace kivo::live
