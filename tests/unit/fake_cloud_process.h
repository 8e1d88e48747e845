// The scripted fake cloud (tests/integration/support/fake_cloud.js) as a child process run with node,
// for unit tests of code that talks to the cloud service: script answers per path, read back the calls it
// recorded. It ends when its standard input closes, so it never outlives a crashed test. For the test's
// own thread.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/json.h"

extern char** environ;

namespace kivo::testing {

class FakeCloud {
 public:
  FakeCloud() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/integration/support/fake_cloud.js";
    char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    Json hello = Json::parse(line, nullptr, false);
    if (hello.is_object() && hello.contains("port")) port_ = hello["port"].get<int>();
  }

  ~FakeCloud() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void script(const std::string& path, const Json& answers) {
    control("POST", "/__control/script", Json{{"path", path}, {"answers", answers}}.dump());
  }
  Json calls(const std::string& path) { return control("GET", "/__control/calls?path=" + path, "")["calls"]; }
  int max_in_flight() { return control("GET", "/__control/calls", "")["maxInFlight"].get<int>(); }

 private:
  Json control(const std::string& method, const std::string& path, const std::string& body) {
    CURL* h = curl_easy_init();
    std::string reply;
    curl_easy_setopt(h, CURLOPT_URL, url(path).c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    return Json::parse(reply, nullptr, false);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace kivo::testing
