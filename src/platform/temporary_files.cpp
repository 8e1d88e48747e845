// The names of files being written and their clean-up: the same on every system.
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/process_id.h"

namespace kivo::files {

std::filesystem::path temporary_path(const std::filesystem::path& final_path) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = ".";
  name += final_path.filename().string();
  name += ".tmp-";
  name += std::to_string(process_id());
  name += '-';
  name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return final_path.parent_path() / name;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  const std::size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view numbers = name.substr(mark + 5);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) &&
         all_digits(numbers.substr(dash + 1));
}

std::vector<std::string> remove_temporary_files(const std::filesystem::path& dir,
                                                std::vector<std::string>* failures) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!is_temporary_name(name) || !entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const int err = remove_file(entry.path());
    if (err == 0 || err == ENOENT) {
      removed.push_back(name);
    } else if (failures != nullptr) {
      failures->push_back(name + ": " + std::generic_category().message(err));
    }
  }
  if (ec && failures != nullptr) failures->push_back(dir.string() + ": " + ec.message());
  return removed;
}

}  // namespace kivo::files
