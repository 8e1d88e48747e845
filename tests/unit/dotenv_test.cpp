#include "server/dotenv.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "test_support.h"

namespace kivo::server {

void PrintTo(const DotenvEntry& e, std::ostream* os) {
  *os << e.name << "=" << ::testing::PrintToString(e.value);
}

namespace {

using Vars = std::map<std::string, std::string>;

struct ParseCase {
  const char* text;
  std::vector<DotenvEntry> entries;
};

TEST(Dotenv, ParsesLines) {
  const ParseCase cases[] = {
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"\n\n   \n# comment\n  # indented comment\nA=1", {{"A", "1"}}},
      {"export A=1", {{"A", "1"}}},
      {"export\tA = 1", {{"A", "1"}}},
      {"export=1", {{"export", "1"}}},
      {"export_A=1", {{"export_A", "1"}}},
      {"  A  =   spaced value  ", {{"A", "spaced value"}}},
      {"A=", {{"A", ""}}},
      {"A=   ", {{"A", ""}}},
      {"A=value # comment", {{"A", "value"}}},
      {"A=value\t# comment", {{"A", "value"}}},
      {"A= # only a comment", {{"A", ""}}},
      {"A=a#b", {{"A", "a#b"}}},
      {"A=http://h/p?x=1&y=2", {{"A", "http://h/p?x=1&y=2"}}},
      {"A='single # not a comment  '", {{"A", "single # not a comment  "}}},
      {"A='lit\\n\\t\"$x'", {{"A", "lit\\n\\t\"$x"}}},
      {"A='x' # comment", {{"A", "x"}}},
      {"A=\"line1\\nline2\\ttab \\\"q\\\" back\\\\slash\"", {{"A", "line1\nline2\ttab \"q\" back\\slash"}}},
      {"A=\"keep \\x unknown\"", {{"A", "keep \\x unknown"}}},
      {"A=\"# not a comment\"  # comment", {{"A", "# not a comment"}}},
      {"A=\"\"", {{"A", ""}}},
      {"A=\"  padded  \"", {{"A", "  padded  "}}},
      {"A=${B}", {{"A", "${B}"}}},
      {"A=한국어 값", {{"A", "한국어 값"}}},
      {"A.B=1", {{"A.B", "1"}}},
      // Malformed lines are skipped, the rest still loads.
      {"no equals sign\nA=1", {{"A", "1"}}},
      {"=value\nA=1", {{"A", "1"}}},
      {"1A=x\nA=1", {{"A", "1"}}},
      {"A B=x\nA=1", {{"A", "1"}}},
      {"A='unterminated\nB=2", {{"B", "2"}}},
      {"A=\"unterminated\nB=2", {{"B", "2"}}},
      {"A=\"ends with escape\\\"\nB=2", {{"B", "2"}}},
      {"A='x' trailing\nB=2", {{"B", "2"}}},
      {"A=\"x\"trailing\nB=2", {{"B", "2"}}},
      {"export\nB=2", {{"B", "2"}}},
      // Repeated names are all reported; applying makes the last one win.
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_dotenv(c.text), c.entries);
  }
}

TEST(Dotenv, SkippedLinesAreNumbered) {
  const std::pair<std::string_view, std::vector<std::size_t>> cases[] = {
      {"# comment\n\n  \nA=1\n", {}},
      {"A=1\ngarbage\r\nB=2\nC='open\n", {2, 4}},
      {"\xEF\xBB\xBFnot a line", {1}},
  };
  for (const auto& [text, lines] : cases) {
    SCOPED_TRACE(text);
    std::vector<std::size_t> skipped;
    parse_dotenv(text, &skipped);
    EXPECT_EQ(skipped, lines);
  }
}

TEST(Dotenv, NulInValueSkipsTheLine) {
  EXPECT_EQ(parse_dotenv(std::string_view("A=x\0y\nB=2", 9)), (std::vector<DotenvEntry>{{"B", "2"}}));
}

struct ApplyCase {
  const char* what;
  std::map<std::string, std::string> before;
  std::vector<DotenvEntry> entries;
  bool override;
  std::map<std::string, std::string> after;
};

TEST(Dotenv, AppliesWithAndWithoutOverride) {
  const ApplyCase cases[] = {
      {"unset variables are set", {}, {{"A", "1"}}, false, {{"A", "1"}}},
      {"set variables keep their value", {{"A", "env"}}, {{"A", "1"}}, false, {{"A", "env"}}},
      {"a variable set but empty counts as set", {{"A", ""}}, {{"A", "1"}}, false, {{"A", ""}}},
      {"override replaces", {{"A", "env"}}, {{"A", "1"}}, true, {{"A", "1"}}},
      {"last of a repeated name wins", {}, {{"A", "1"}, {"A", "2"}}, false, {{"A", "2"}}},
      {"repeated name of a set variable still keeps it",
       {{"A", "env"}},
       {{"A", "1"}, {"A", "2"}},
       false,
       {{"A", "env"}}},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    MapEnvironment env(c.before);
    apply_dotenv(c.entries, c.override, env);
    EXPECT_EQ(env.vars(), c.after);
  }
}

class DotenvFiles : public ::testing::Test {
 protected:
  void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    kivo::testing::write_file(file, text);
  }
  kivo::testing::TempDir tmp_{"kivo-dotenv"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(DotenvFiles, MissingFileIsSkipped) {
  MapEnvironment env(Vars{{"A", "1"}});
  std::string error;
  EXPECT_EQ(load_dotenv(dir_ / ".env", false, env, &error), DotenvLoad::kMissing);
  EXPECT_EQ(load_dotenv(dir_ / "no" / ".env", false, env, &error), DotenvLoad::kMissing);
  EXPECT_EQ(env.vars(), (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST_F(DotenvFiles, UnreadableFileIsReportedAndChangesNothing) {
  std::filesystem::create_directories(dir_ / ".env");  // a directory cannot be read as a file
  MapEnvironment env;
  std::string error;
  EXPECT_EQ(load_dotenv(dir_ / ".env", false, env, &error), DotenvLoad::kUnreadable);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(env.vars().empty());
}

TEST_F(DotenvFiles, DevelopmentRunLoadsTheSourceTreeFileWithoutOverride) {
  BuildLayout layout;
  layout.source_dir = dir_ / "src";
  write(layout.source_dir / ".env", "NEXT_API_URL=https://file/api/x\nOTHER=from-file\n");
  MapEnvironment env(Vars{{"NEXT_API_URL", "https://env/api/x"}});
  for (const DotenvSource& s : dotenv_sources(layout)) load_dotenv(s.file, s.override, env);
  EXPECT_EQ(env.get("NEXT_API_URL"), "https://env/api/x");
  EXPECT_EQ(env.get("OTHER"), "from-file");
}

TEST_F(DotenvFiles, PackagedBuildPrecedence) {
  BuildLayout layout;
  layout.packaged = true;
  layout.resource_dir = dir_ / "share" / "kivo-corvana";
  layout.executable_dir = dir_ / "bin";
  layout.settings_file = dir_ / "etc" / "kivo-corvana" / "kivo-server.env";
  // A .env file left in the resource directory is no longer read: the settings file took its place.
  write(layout.resource_dir / ".env", "NEXT_API_URL=old-resource\nFROM_OLD=o\n");
  write(layout.settings_file, "NEXT_API_URL=resource\nFROM_RESOURCE=r\nSHARED=resource\n");

  auto load = [&](MapEnvironment& env) {
    for (const DotenvSource& s : dotenv_sources(layout)) load_dotenv(s.file, s.override, env);
  };
  {
    SCOPED_TRACE("without the executable's file the process environment wins");
    MapEnvironment env(Vars{{"NEXT_API_URL", "process"}});
    load(env);
    EXPECT_EQ(env.get("NEXT_API_URL"), "process");
    EXPECT_EQ(env.get("FROM_RESOURCE"), "r");
    EXPECT_EQ(env.get("FROM_OLD"), std::nullopt);
  }
  write(layout.executable_dir / ".env", "NEXT_API_URL=executable\nSHARED=executable\n");
  {
    SCOPED_TRACE("the executable's file wins over both");
    MapEnvironment env(Vars{{"NEXT_API_URL", "process"}});
    load(env);
    EXPECT_EQ(env.get("NEXT_API_URL"), "executable");
    EXPECT_EQ(env.get("SHARED"), "executable");
    EXPECT_EQ(env.get("FROM_RESOURCE"), "r");
  }
}

TEST_F(DotenvFiles, ProcessEnvironmentReceivesValues) {
  write(dir_ / ".env", "KIVO_DOTENV_TEST_VAR=\"a b\"\n");
  env::unset("KIVO_DOTENV_TEST_VAR");
  ProcessEnvironment env;
  EXPECT_EQ(load_dotenv(dir_ / ".env", false, env), DotenvLoad::kLoaded);
  EXPECT_EQ(env::get("KIVO_DOTENV_TEST_VAR"), "a b");
  env::unset("KIVO_DOTENV_TEST_VAR");
  EXPECT_EQ(env::get("KIVO_DOTENV_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace kivo::server
