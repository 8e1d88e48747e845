#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "platform/log.h"
#include "test_support.h"

namespace kivo::log {
namespace {

using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Lines of standard output and of standard error alike reach the file, each with its local time.
TEST(LogFile, EveryLineWithItsLocalTimeOwnerOnly) {
  TempDir dir("kivo-logfile");
  const std::filesystem::path path = dir.path() / "kivo-server.log";
  std::string error;
  auto file = LogFile::open(path, &error);
  ASSERT_TRUE(file) << error;
  add_sink(file);
  line("Starting Server...");
  log::error("kivo-server: something failed");
  remove_sinks();
  line("after the sink was removed");

  const std::string text = read_file(path);
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4} Starting Server\\.\\.\\.\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4} kivo-server: something failed\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(LogFile, TimeStampIsLocalTimeWithItsOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "KST-9", 1);
  ::tzset();
  // 2027-03-01 05:30:05.123 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1803879005123LL));
  EXPECT_EQ(local_time_stamp(when), "2027-03-01 14:30:05.123 +0900");
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

// At its bound the file moves to NAME.1, the older ones up by one, and the oldest beyond `kept` goes.
TEST(LogFile, RotatesAtItsBoundKeepingAFewOldFiles) {
  TempDir dir("kivo-logfile");
  const std::filesystem::path path = dir.path() / "kivo-server.log";
  const std::size_t stamp = std::string_view("2027-03-01 14:30:05.123 +0900 ").size();
  const std::size_t line_bytes = stamp + 10 + 1;  // ten characters and the line end
  std::string error;
  auto file = LogFile::open(path, &error, 3 * line_bytes, 2);
  ASSERT_TRUE(file) << error;
  for (int i = 0; i < 10; ++i) file->write("line " + std::to_string(10000 + i).substr(0, 5));

  auto lines_of = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  };
  EXPECT_EQ(lines_of(path), (std::vector<std::string>{"10009"}));
  EXPECT_EQ(lines_of(dir.path() / "kivo-server.log.1"),
            (std::vector<std::string>{"10006", "10007", "10008"}));
  EXPECT_EQ(lines_of(dir.path() / "kivo-server.log.2"),
            (std::vector<std::string>{"10003", "10004", "10005"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kivo-server.log.3"));
  for (const char* name : {"kivo-server.log", "kivo-server.log.1", "kivo-server.log.2"}) {
    EXPECT_EQ(mode_of(dir.path() / name), 0600u) << name;
    EXPECT_LE(std::filesystem::file_size(dir.path() / name), 3 * line_bytes) << name;
  }

  // A new start appends to what is there and keeps counting towards the bound.
  file.reset();
  file = LogFile::open(path, &error, 3 * line_bytes, 2);
  ASSERT_TRUE(file) << error;
  for (int i = 0; i < 3; ++i) file->write("line 2000" + std::to_string(i));
  EXPECT_EQ(lines_of(path), (std::vector<std::string>{"20002"}));
  EXPECT_EQ(lines_of(dir.path() / "kivo-server.log.1"),
            (std::vector<std::string>{"10009", "20000", "20001"}));
}

TEST(LogFile, AnExistingFileIsNarrowedAndALinkRefused) {
  TempDir dir("kivo-logfile");
  const std::filesystem::path path = dir.path() / "kivo-server.log";
  write_file(path, "earlier\n");
  ::chmod(path.c_str(), 0644);
  std::string error;
  EXPECT_TRUE(LogFile::open(path, &error)) << error;
  EXPECT_EQ(mode_of(path), 0600u);

  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "");
  std::filesystem::create_symlink(elsewhere, dir.path() / "linked.log");
  EXPECT_FALSE(LogFile::open(dir.path() / "linked.log", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kivo::log
