// A reader of .env files, the common NAME=VALUE convention: blank lines and "#" comment lines are ignored;
// an optional "export " prefix; unquoted values lose surrounding white space and a " #" comment; single
// quotes keep everything literally; double quotes understand \n \t \r \" and \\. A line that cannot be read
// is skipped and the rest of the file still loads; a missing file is no error. No ${VAR} expansion.
//
// Loaded values become environment variables, so every later lookup sees them. Start-up thread only:
// changing the process environment is not safe while other threads read it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/build_layout.h"

namespace kivo::server {

struct DotenvEntry {
  std::string name;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

// The entries of `text` in file order (a later entry of the same name wins when applied). The numbers
// (from 1) of lines that are neither blank, a comment nor a readable entry go to `skipped_lines`.
std::vector<DotenvEntry> parse_dotenv(std::string_view text,
                                      std::vector<std::size_t>* skipped_lines = nullptr);

// The variables that loading writes to.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
};

// The process environment (getenv/setenv).
class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
};

// An environment held in a map, for tests.
class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

// Sets the entries in `env`. Without `override`, a variable that was already set before this call keeps
// its value; with it, every entry is written.
void apply_dotenv(const std::vector<DotenvEntry>& entries, bool override, Environment& env);

enum class DotenvLoad { kLoaded, kMissing, kUnreadable };

// Reads `file` and applies it. A missing file changes nothing; so does one that cannot be read, which the
// caller may report (`error` receives the system's description). Lines that were skipped go to
// `skipped_lines`, as for parse_dotenv.
DotenvLoad load_dotenv(const std::filesystem::path& file, bool override, Environment& env,
                       std::string* error = nullptr, std::vector<std::size_t>* skipped_lines = nullptr);

struct DotenvSource {
  std::filesystem::path file;
  bool override = false;
};

// The .env files a start loads, in order. Development run: the source tree's, keeping variables already
// set. Packaged build: the installation's settings file (which takes the place of a .env file in the
// resource directory, so that package upgrades keep an administrator's edits), keeping variables already
// set, then the executable directory's, whose values replace any earlier ones.
std::vector<DotenvSource> dotenv_sources(const BuildLayout& layout);

}  // namespace kivo::server
