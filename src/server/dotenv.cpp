#include "server/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/environment.h"
#include "platform/files.h"

namespace kivo::server {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

void skip_blanks(std::string_view line, std::size_t& i) {
  while (i < line.size() && is_blank(line[i])) ++i;
}

// After a closing quote only white space and a comment may follow.
bool only_comment_left(std::string_view line, std::size_t i) {
  skip_blanks(line, i);
  return i == line.size() || line[i] == '#';
}

std::optional<std::string> single_quoted(std::string_view line, std::size_t i) {
  std::size_t close = line.find('\'', i);
  if (close == std::string_view::npos || !only_comment_left(line, close + 1)) return std::nullopt;
  return std::string(line.substr(i, close - i));
}

std::optional<std::string> double_quoted(std::string_view line, std::size_t i) {
  std::string value;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (!only_comment_left(line, i + 1)) return std::nullopt;
      return value;
    }
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        default:  // an unknown escape stays as written
          value += '\\';
          value += e;
      }
      continue;
    }
    value += c;
  }
  return std::nullopt;  // no closing quote on this line
}

std::string unquoted(std::string_view line, std::size_t i) {
  // A comment starts at a "#" that follows white space; "a#b" keeps its "#".
  std::size_t end = line.size();
  for (std::size_t j = i; j < line.size(); ++j) {
    if (line[j] == '#' && j > 0 && is_blank(line[j - 1])) {
      end = j;
      break;
    }
  }
  while (end > i && is_blank(line[end - 1])) --end;
  return std::string(line.substr(i, end - i));
}

bool blank_or_comment(std::string_view line) {
  std::size_t i = 0;
  skip_blanks(line, i);
  return i == line.size() || line[i] == '#';
}

std::optional<DotenvEntry> parse_line(std::string_view line) {
  std::size_t i = 0;
  skip_blanks(line, i);

  // "export NAME=..." — but "export=1" or "export_x=1" name a variable called export / export_x.
  constexpr std::string_view kExport = "export";
  if (line.substr(i, kExport.size()) == kExport && i + kExport.size() < line.size() &&
      is_blank(line[i + kExport.size()])) {
    i += kExport.size();
    skip_blanks(line, i);
  }

  std::size_t name_begin = i;
  if (i == line.size() || !is_name_start(line[i])) return std::nullopt;
  while (i < line.size() && is_name_char(line[i])) ++i;
  DotenvEntry entry;
  entry.name = std::string(line.substr(name_begin, i - name_begin));

  skip_blanks(line, i);
  if (i == line.size() || line[i] != '=') return std::nullopt;
  ++i;
  skip_blanks(line, i);

  std::optional<std::string> value;
  if (i < line.size() && line[i] == '\'') {
    value = single_quoted(line, i + 1);
  } else if (i < line.size() && line[i] == '"') {
    value = double_quoted(line, i + 1);
  } else {
    value = unquoted(line, i);
  }
  // The environment cannot hold a NUL byte; such a value would be cut short silently.
  if (!value || value->find('\0') != std::string::npos) return std::nullopt;
  entry.value = std::move(*value);
  return entry;
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text, std::vector<std::size_t>* skipped_lines) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  std::vector<DotenvEntry> entries;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank_or_comment(line)) continue;
    if (auto entry = parse_line(line)) {
      entries.push_back(std::move(*entry));
    } else if (skipped_lines) {
      skipped_lines->push_back(number);
    }
  }
  return entries;
}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const { return env::get(name); }

void ProcessEnvironment::set(const std::string& name, const std::string& value) { env::set(name, value); }

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnvironment::set(const std::string& name, const std::string& value) { vars_[name] = value; }

void apply_dotenv(const std::vector<DotenvEntry>& entries, bool override, Environment& env) {
  // "Already set" means set before this file: a name repeated in the file takes its last value.
  std::set<std::string> written;
  for (const DotenvEntry& entry : entries) {
    if (override || written.count(entry.name) || !env.get(entry.name)) {
      env.set(entry.name, entry.value);
      written.insert(entry.name);
    }
  }
}

DotenvLoad load_dotenv(const std::filesystem::path& file, bool override, Environment& env, std::string* error,
                       std::vector<std::size_t>* skipped_lines) {
  files::UniqueFd fd = files::open_for_reading(file);
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DotenvLoad::kMissing;
    if (error) *error = std::strerror(errno);
    return DotenvLoad::kUnreadable;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const long long n = files::read_some(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      if (error) *error = std::strerror(errno);
      return DotenvLoad::kUnreadable;
    }
  }
  apply_dotenv(parse_dotenv(text, skipped_lines), override, env);
  return DotenvLoad::kLoaded;
}

std::vector<DotenvSource> dotenv_sources(const BuildLayout& layout) {
  if (!layout.packaged) return {{layout.source_dir / ".env", false}};
  return {{layout.settings_file, false}, {layout.executable_dir / ".env", true}};
}

}  // namespace kivo::server
