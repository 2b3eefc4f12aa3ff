// Writing generated files under the thread's folder.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spoolmark/spoolmark.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

namespace {

namespace fs = std::filesystem;
using vornik::spoolmark::format_generated_line;
using vornik::spoolmark::Json;
using vornik::spoolmark::SpoolmarkError;
using vornik::spoolmark::write_spoolmark;

// Each test runs in a fresh TempHome; the tests expect write_spoolmark to write under home_ unless
// a test points HOME elsewhere through temp_.env().
class Writer : public ::testing::Test {
 protected:
  // Reads the bytes unchanged, so the CRLF check sees exactly what was written.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Permission bits only; st starts zeroed, so a path that stat cannot read gives 0.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The folder where a thread's files are expected: home, .vornik, the thread segment, then
  // generated_files.
  fs::path thread_dir(const std::string& segment) { return home_ / ".vornik" / segment / "generated_files"; }

  vornik::test_support::TempHome temp_;
  // root_ and home_ come from temp_, which is declared first and so built first; root_ holds the
  // other homes and links the tests make.
  const fs::path root_ = temp_.root();
  const fs::path home_ = temp_.home();
};

// Three members give three files in member order, each named with a ten-hex-digit prefix, an
// underscore and a cleaned name, while the label keeps the raw path; files get mode 0600, and each
// folder made on the way gets 0700.
TEST_F(Writer, WritesEachJobAsANewPrivateFileInMemberOrder) {
  const auto written = write_spoolmark("json_folder", "out/", Json::parse(R"J({"a.json":{"x":1},"b c(1)":"t","z/":null})J"),
                                       "thread-1");
  ASSERT_EQ(written.size(), 3u);
  const std::vector<std::string> labels = {"out/a.json", "out/b c(1)", "out/z/"};
  const std::vector<std::string> names = {"a.json", "b_c_1_", "artifact"};
  const std::vector<std::string> data = {"{\n  \"x\": 1\n}", "\"t\"", "null"};
  const fs::path folder = thread_dir("thread-1");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(written[i].label, labels[i]);
    const fs::path p = written[i].path;
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.parent_path(), folder);
    const std::string file = p.filename().string();
    EXPECT_TRUE(std::regex_match(file.substr(0, 11), std::regex("[0-9a-f]{10}_"))) << p;
    EXPECT_EQ(file.substr(11), names[i]);
    EXPECT_EQ(read(p), data[i]);
    EXPECT_EQ(mode_of(p), 0600u);
  }
  EXPECT_EQ(mode_of(home_ / ".vornik"), 0700u);
  EXPECT_EQ(mode_of(home_ / ".vornik" / "thread-1"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
}

// A report that gives no jobs returns at once, before .vornik is made.
TEST_F(Writer, ReportWithoutJobsCreatesNothing) {
  EXPECT_TRUE(write_spoolmark("excel", "a.xlsx", Json("x"), "t").empty());
  EXPECT_TRUE(write_spoolmark("file", "a", Json(""), "t").empty());
  EXPECT_TRUE(write_spoolmark("json_folder", "a", Json::array(), "t").empty());
  EXPECT_FALSE(fs::exists(home_ / ".vornik"));
}

// No hint, a blank one, . or .. fall back to unknown-thread; ../../etc cleans to .._.._etc, which
// starts with a dot and so gets the thread- prefix, as the next test shows.
TEST_F(Writer, ThreadHintBecomesOneFolderInsideTheProgramFolder) {
  struct Case {
    std::optional<std::string> hint;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unknown-thread"}, {"", "unknown-thread"},  {"   ", "unknown-thread"},
      {".", "unknown-thread"},          {"..", "unknown-thread"}, {" a/b ", "a_b"},
      {"../../etc", "thread-.._.._etc"}, {std::string(200, 'x'), std::string(128, 'x')},
      {"/\\:", "___"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> hint;
    if (c.hint) hint = *c.hint;
    const auto written = write_spoolmark("file", "f.txt", Json("data"), hint);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(fs::path(written[0].path).parent_path(), thread_dir(c.segment)) << c.hint.value_or("<none>");
  }
}

// The service chooses the thread id: one naming a file or folder of the program's own (the
// saved login, the saved sessions and their siblings, a dot file, where VORNIK_MEMLOG moved
// the sessions) gets a folder of its own and leaves that file alone.
TEST_F(Writer, ThreadNamedLikeTheProgramsOwnFilesGetsAFolderOfItsOwn) {
  const fs::path base = home_ / ".vornik";
  fs::create_directories(base);
  // The program's own files, whose contents are checked unchanged at the end.
  std::ofstream(base / "oauth_tokens.json") << "login";
  std::ofstream(base / "sessions.json") << "[]";
  std::ofstream(base / ".env") << "A=1";
  const fs::path real_home = root_ / "real";
  fs::create_directories(real_home / ".vornik");
  fs::create_directory_symlink(real_home, root_ / "link");
  struct Case {
    std::string hint;
    std::string segment;
    std::optional<std::string> memlog;  // VORNIK_MEMLOG for the case
  };
  const std::string in_base = (base / "state" / "s.json").string();
  // Names the program uses get thread- in front, and the prefixed name still keeps the 128 cap: 7
  // + 1 + 120 = 128 for the long dot name. With VORNIK_MEMLOG inside .vornik, its folder, or the
  // file and its siblings, are prefixed too, after ~ is expanded and x/.. collapsed; a sessions
  // file outside .vornik prefixes nothing.
  const std::vector<Case> cases = {
      {"oauth_tokens.json", "thread-oauth_tokens.json", {}},
      {"sessions.json", "thread-sessions.json", {}},
      {"sessions.json.lock", "thread-sessions.json.lock", {}},
      {"sessions.json.tmp-a1B2c3", "thread-sessions.json.tmp-a1B2c3", {}},
      {"sessions.json.corrupt-20260101T000000Z", "thread-sessions.json.corrupt-20260101T000000Z", {}},
      {"oauth_tokens.json.tmp-a1B2c3", "thread-oauth_tokens.json.tmp-a1B2c3", {}},
      {".env", "thread-.env", {}},
      {".git", "thread-.git", {}},
      {" .hidden ", "thread-.hidden", {}},
      {"." + std::string(200, 'x'), "thread-." + std::string(120, 'x'), {}},
      // Names that only look alike are threads like any other.
      {"sessions.jsonx", "sessions.jsonx", {}},
      {"oauth_tokens", "oauth_tokens", {}},
      {"my.env", "my.env", {}},
      // A sessions file moved into the program folder: its folder, or the file and its siblings.
      {"state", "thread-state", in_base},
      {"state", "thread-state", "~/.vornik/state/s.json"},
      {"mine.json", "thread-mine.json", (base / "mine.json").string()},
      {"mine.json.lock", "thread-mine.json.lock", (base / "x" / ".." / "mine.json").string()},
      {"s.json", "s.json", (root_ / "elsewhere" / "s.json").string()},
      {"thread-state", "thread-thread-state", (base / "thread-state" / "s.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + " with VORNIK_MEMLOG=" + c.memlog.value_or("<unset>"));
    // Set or cleared each time, so one case's value never carries into the next.
    if (c.memlog) temp_.env().set("VORNIK_MEMLOG", *c.memlog);
    else temp_.env().unset("VORNIK_MEMLOG");
    const auto written = write_spoolmark("file", "f.txt", Json("data"), c.hint);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(fs::path(written[0].path).parent_path(), thread_dir(c.segment));
  }
  // The same sessions file reached through a link to the home folder.
  temp_.env().set("HOME", (root_ / "link").string());
  temp_.env().set("VORNIK_MEMLOG", (real_home / ".vornik" / "kept" / "s.json").string());
  const auto linked = write_spoolmark("file", "f.txt", Json("data"), "kept");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(fs::path(linked[0].path).parent_path(), real_home / ".vornik" / "thread-kept" / "generated_files");

  EXPECT_EQ(read(base / "oauth_tokens.json"), "login");
  EXPECT_EQ(read(base / "sessions.json"), "[]");
  EXPECT_EQ(read(base / ".env"), "A=1");
  // The checks made no lock file and no state folder in .vornik.
  EXPECT_FALSE(fs::exists(base / "sessions.json.lock"));
  EXPECT_FALSE(fs::exists(base / "state"));
}

// The second write does not replace the first: the paths differ and both files hold the data.
TEST_F(Writer, SameLabelTwiceGivesTwoFilesAndCrLfIsKept) {
  const auto a = write_spoolmark("csv", "t.csv", Json("x\r\ny"), "t");
  const auto b = write_spoolmark("csv", "t.csv", Json("x\r\ny"), "t");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].path, b[0].path);
  EXPECT_EQ(read(a[0].path), "x\r\ny");
  EXPECT_EQ(read(b[0].path), "x\r\ny");
}

// 200 é are 400 bytes; with the prefix, the file name must still fit within 255 bytes.
TEST_F(Writer, LongNonAsciiLabelStillMakesAValidFileName) {
  std::string label;
  for (int i = 0; i < 200; ++i) label += "é";
  const auto written = write_spoolmark("file", label, Json("x"), "t");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_LE(fs::path(written[0].path).filename().string().size(), 255u);
  EXPECT_EQ(read(written[0].path), "x");
}

// The returned path goes through real_home, not the link named in HOME.
TEST_F(Writer, ReturnedPathResolvesLinks) {
  const fs::path real_home = root_ / "real-home";
  fs::create_directory(real_home);
  const fs::path link = root_ / "link-home";
  fs::create_directory_symlink(real_home, link);
  temp_.env().set("HOME", link.string());
  const auto written = write_spoolmark("file", "f", Json("x"), "t");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(fs::path(written[0].path).parent_path(), real_home / ".vornik" / "t" / "generated_files");
}

// The error names .vornik, and the file in its place is left as it was.
TEST_F(Writer, FileWhereAFolderShouldBeFailsWithoutWriting) {
  std::ofstream(home_ / ".vornik") << "not a folder";
  try {
    write_spoolmark("file", "f", Json("x"), "t");
    FAIL() << "no error";
  } catch (const SpoolmarkError& e) {
    EXPECT_NE(std::string(e.what()).find(".vornik"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(home_ / ".vornik"), "not a folder");
}

TEST_F(Writer, UnusableHomeIsReportedNotCreated) {
  const fs::path missing = root_ / "gone" / "home";
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  // A missing home and a home that is a plain file, each with the reason the message must give.
  for (const auto& [home, why] : {std::pair{missing, " does not exist"}, std::pair{file, " is not a folder"}}) {
    temp_.env().set("HOME", home.string());
    try {
      write_spoolmark("file", "f", Json("x"), "t");
      ADD_FAILURE() << "no error for " << home;
    } catch (const SpoolmarkError& e) {
      EXPECT_NE(std::string(e.what()).find("the home folder " + home.string() + why), std::string::npos) << e.what();
    }
    // A report that gives no files needs no home.
    EXPECT_TRUE(write_spoolmark("binary", "b", Json("x"), "t").empty());
  }
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_EQ(read(file), "x");
}

// The second row's key b is not in the header, so the call fails before any folder is made.
TEST_F(Writer, CsvFailureWritesNothing) {
  EXPECT_THROW(write_spoolmark("csv", "t", Json::parse(R"([{"a":1},{"b":2}])"), "t"), SpoolmarkError);
  EXPECT_FALSE(fs::exists(home_ / ".vornik"));
}

TEST_F(Writer, RefusedWriteFailsAndLeavesNoPartialFile) {
  // A file-size limit refuses the write as a full disk would.
  const auto status = vornik::test_support::exit_status_in_fork([] {
    // With SIGXFSZ ignored, going past the limit makes the write fail instead of ending the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 1024 bytes soft and hard, below the 4096 written.
    rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      write_spoolmark("file", "big.txt", Json(std::string(4096, 'x')), "t");
    } catch (const SpoolmarkError&) {
      // Exit 0 only when the refused write is reported as SpoolmarkError.
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(status, 0) << "the refused write was not reported";
  // The folder was made before the write, yet holds no file after it.
  EXPECT_TRUE(fs::is_empty(thread_dir("t")));
}

// Prefix, label, then the path in parentheses, with nothing cleaned or changed.
TEST(GeneratedLine, IsPrefixLabelAndPathInParentheses) {
  EXPECT_EQ(format_generated_line("out/a b.json", "/home/u/.vornik/t/generated_files/0123456789_a_b.json"),
            "Generated a file: out/a b.json (/home/u/.vornik/t/generated_files/0123456789_a_b.json)");
}

}  // namespace
