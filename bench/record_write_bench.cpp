// The peer of bench/save_session_bench.js: a recording of the given size encrypted once with the project's
// own Fernet (encrypt_data, the whole token in memory) and written as a new synced file, as plainly as it
// can be done. Prints the median wall time in milliseconds of `--repeat` runs, each into a fresh file of
// `--dir`, which it removes again.
//
//   record_write_bench --bytes N --dir DIR [--repeat R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto_utils/fernet.h"
#include "platform/files.h"

namespace {

constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

int usage() {
  std::fprintf(stderr, "usage: record_write_bench --bytes N --dir DIR [--repeat R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = 0;
  std::size_t repeat = 3;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bytes") {
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--repeat") {
      repeat = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (bytes == 0 || dir.empty() || repeat == 0) return usage();

  // The same filling the driver sends, so the cipher sees the same kind of bytes.
  std::string recording(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) recording[i] = static_cast<char>((i * 131 + 7) & 0xff);

  std::vector<double> ms;
  for (std::size_t r = 0; r < repeat; ++r) {
    const auto path = dir / ("peer_" + std::to_string(r) + ".kivo");
    const auto start = std::chrono::steady_clock::now();
    const std::string token = kivo::crypto::encrypt_data(recording, kKey);
    const kivo::files::WriteResult written = kivo::files::write_new_file(path, token);
    const auto end = std::chrono::steady_clock::now();
    if (!written.ok()) {
      std::fprintf(stderr, "cannot write %s: errno %d\n", path.c_str(), written.err);
      return 1;
    }
    std::filesystem::remove(path);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.1f\n", ms[ms.size() / 2]);
  return 0;
}
