// The request body byte for byte, the texts quoted from responses, type lookup
// and path resolution; no network.
#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace vornik::cargate;
using cargate_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Same length as a real boundary, so the fixed overhead holds.
const std::string B = "----pilotdeck-upload-0123456789abcdef0123456789abcdef";

std::string expected_body(const std::string& filename_param, const std::string& type, const std::string& content,
                          const std::string& thread, const std::string& user) {
  return "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename_param +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n--" + B +
         "\r\nContent-Disposition: form-data; name=\"thread_id\"\r\n\r\n" + thread + "\r\n--" + B +
         "\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n" + user + "\r\n--" + B + "--\r\n";
}

struct FrameCase {
  const char* label;
  std::string filename, encoded, type, thread, user, content;
};

TEST(MultipartFrame, BytesAndLengthMatchTheWireLayout) {
  const FrameCase cases[] = {
      {"plain", "a.txt", "a.txt", "text/plain", "t-1", "u-1", "hello"},
      {"empty text parts and file", "empty.bin", "empty.bin", "file", "", "", ""},
      {"utf8 name", "\xe6\x8a\xa5\xe5\x91\x8a.pdf", "\xe6\x8a\xa5\xe5\x91\x8a.pdf", "application/pdf", "th", "us",
       std::string("\x00\x01\r\n--", 6)},
      {"quote and line breaks", "a\"b\r\nc.txt", "a%22b%0D%0Ac.txt", "text/plain", "t", "u", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartFrame f = build_multipart_frame(B, c.filename, c.type, c.thread, c.user);
    EXPECT_EQ(f.head + c.content + f.tail, expected_body(c.encoded, c.type, c.content, c.thread, c.user));
    EXPECT_EQ(f.content_length(c.content.size()),
              414 + c.encoded.size() + c.type.size() + c.thread.size() + c.user.size() + c.content.size());
  }
  EXPECT_EQ(build_multipart_frame(B, "a.txt", "text/plain", "abc", "def").content_length(5), 440u);
}

TEST(MultipartFrame, BoundaryIsFreshLowercaseUuidHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string b = make_boundary();
    ASSERT_EQ(b.size(), 53u);
    ASSERT_EQ(b.rfind("----pilotdeck-upload-", 0), 0u);
    std::string hex = b.substr(21);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    EXPECT_EQ(hex[12], '4') << "UUID version 4: " << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(MultipartFrame, FilenameEncodingTouchesOnlyQuoteAndLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"100% done;.txt", "100% done;.txt"},
      {"\"q\"", "%22q%22"},
      {"a\rb\nc", "a%0Db%0Ac"},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_filename(in), out) << in;
}

TEST(GuessType, LooksUpByExtensionDroppingCompression) {
  const std::pair<const char*, const char*> cases[] = {
      {"notes.txt", "text/plain"},
      {"NOTES.TXT", "text/plain"},
      {"notes.txt.gz", "text/plain"},
      {"data.csv.bz2", "text/csv"},
      {"archive.tar.xz", "application/x-tar"},
      {"archive.tgz", "application/x-tar"},
      {"icon.svgz", "image/svg+xml"},
      {"/some/dir.d/photo.jpeg", "image/jpeg"},
      {"report.pdf", "application/pdf"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"script.py", "text/x-python"},
      {"data.json", "application/json"},
      {"blob.unknownext", "file"},
      {"Makefile", "file"},
      {".bashrc", "file"},
      {"plain.gz", "file"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_type(name), type) << name;
}

TEST(ResponseText, LossyDecodeReplacesEachMaximalInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xf0\x9f\x98\x80z", "a\xf0\x9f\x98\x80z"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},                                  // truncated sequence: one mark
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                              // overlong form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},              // surrogate
      {"\xe2\x82z", "\xef\xbf\xbdz"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

class BodySourceTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / "f.bin";
  MultipartFrame frame = build_multipart_frame(B, "f.bin", "file", "t", "u");

  std::string drain(BodySource& src, std::size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    while (std::size_t n = src.read(buf.data(), buf.size())) out.append(buf.data(), n);
    return out;
  }
};

TEST_F(BodySourceTest, StreamsHeadFileAndTailInAnyChunkSize) {
  std::string content;
  for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 7);
  cargate_test::write_file(file, content);
  for (std::size_t chunk : {1ul, 7ul, 4096ul, 1ul << 20}) {
    OpenedFile f = open_attachment(file, "f.bin");
    ASSERT_EQ(f.size, content.size());
    BodySource src(frame, f.fd, f.size, "f.bin");
    std::string body = drain(src, chunk);
    EXPECT_EQ(body.size(), src.size());
    EXPECT_TRUE(body == frame.head + content + frame.tail) << "chunk " << chunk;
  }
}

// Files of /proc and /sys report a size of 0 whatever they hold.
TEST_F(BodySourceTest, FileReportingNoSizeIsReadToItsEnd) {
  const fs::path pseudo = "/proc/version";
  struct stat st {};
  if (::stat(pseudo.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc/version reporting size 0";
  std::ifstream in(pseudo, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  OpenedFile f = open_attachment(pseudo, "/proc/version");
  EXPECT_EQ(f.size, content.size());
  BodySource src(frame, f.fd, f.size, "/proc/version");
  EXPECT_TRUE(drain(src, 7) == frame.head + content + frame.tail);
}

TEST_F(BodySourceTest, FileChangingSizeWhileSentFails) {
  struct Case {
    const char* label;
    std::string before, after;
    const char* word;
  };
  for (const Case& c : {Case{"grew", "0123456789", "0123456789extra", "grew"},
                        Case{"shrank", "0123456789", "0123", "shrank"},
                        Case{"grew from empty", "", "extra", "grew"}}) {
    SCOPED_TRACE(c.label);
    cargate_test::write_file(file, c.before);
    OpenedFile f = open_attachment(file, "~/f.bin");
    BodySource src(frame, f.fd, f.size, "~/f.bin");
    cargate_test::write_file(file, c.after);
    try {
      drain(src, 3);
      FAIL() << "no error";
    } catch (const UploadError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Attachment changed size during upload (it ") + c.word +
                                           "): ~/f.bin");
    }
  }
}

TEST(ResolvePath, ExpandsHomeAndResolvesLinks) {
  vornik::test_support::TempHome home;
  const fs::path h = home.home();
  fs::create_directory(h / "real");
  cargate_test::write_file(h / "real" / "target.csv", "x");
  fs::create_symlink(h / "real" / "target.csv", h / "link.txt");

  EXPECT_EQ(resolve_attachment_path("~"), h);
  EXPECT_EQ(resolve_attachment_path("~/missing.txt"), h / "missing.txt");
  EXPECT_EQ(resolve_attachment_path("~/real/../link.txt"), h / "real" / "target.csv");
  EXPECT_EQ(resolve_attachment_path(""), fs::current_path());
  EXPECT_EQ(resolve_attachment_path("~nosuchuser-xyz/a"), fs::current_path() / "~nosuchuser-xyz" / "a");
}

// One home rule for every file: an empty HOME counts as unset, so "~" is the account's folder.
TEST(ResolvePath, EmptyHomeMeansTheAccountsFolder) {
  const passwd* account = ::getpwuid(::getuid());
  if (!account || !account->pw_dir || !*account->pw_dir) GTEST_SKIP() << "the account has no home folder";
  const std::string home = account->pw_dir;
  vornik::test_support::ScopedEnv env("HOME", "");
  EXPECT_EQ(resolve_attachment_path("~/missing-vornik-test.txt"),
            fs::weakly_canonical(fs::path(home) / "missing-vornik-test.txt"));
}

}  // namespace

TEST(UploadAnswerTest, StatusBodyAndPathAreReadInOrder) {
  // 100 levels inside the outer object: one past the limit for outside JSON.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    long status;
    std::string body, outcome;
    bool body_seen;  // the debug line sees the body: only a 2xx answer in UTF-8
  };
  const Case cases[] = {
      {401, "expired", "error (401): Upload failed (401): expired", false},
      {500, std::string(5000, 'x'), "error (500): Upload failed (500): " + std::string(2000, 'x'), false},
      {503, "bad \xff byte", "error (503): Upload failed (503): bad \xef\xbf\xbd byte", false},
      {302, "", "error (302): Upload failed (302): ", false},
      {401, "bad token: tok-SECRET-42", "error (401): Upload failed (401): bad token: ***", false},
      {200, "", "error: Upload returned non-JSON response: ", true},
      {200, "<html>oops</html>", "error: Upload returned non-JSON response: <html>oops</html>", true},
      {200, R"({"relative_path": ""})", R"(error: Upload response missing relative_path: {"relative_path":""})", true},
      {200, R"({"relative_path": null})", R"(error: Upload response missing relative_path: {"relative_path":null})",
       true},
      {200, R"({"relative_path": false})", R"(error: Upload response missing relative_path: {"relative_path":false})",
       true},
      {200, R"({"relative_path": 0})", R"(error: Upload response missing relative_path: {"relative_path":0})", true},
      {200, R"({"other": "x"})", R"(error: Upload response missing relative_path: {"other":"x"})", true},
      {200, R"(["a"])", R"(error: Upload response missing relative_path: ["a"])", true},
      {201, R"({"relative_path": 12, "extra": 1})", "ok: 12", true},
      {200, R"({"relative_path": "dir/\u00e9.txt"})", "ok: dir/\xc3\xa9.txt", true},
      {200, "{\"relative_path\": \"\xff\"}", "error: Upload response is not valid UTF-8", false},
      {200, R"({"relative_path": "p", "x": )" + deep + "}",
       "error: Upload returned non-JSON response (nested deeper than 100 levels): {\"relative_path\": \"p\", \"x\": " +
           deep + "}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<std::string> seen;
    std::string outcome;
    try {
      outcome = "ok: " + read_upload_answer({.status = c.status, .body = c.body, .cut_at = std::nullopt}, "tok-SECRET-42",
                                            [&](std::string_view body) { seen = std::string(body); });
    } catch (const UploadError& e) {
      outcome = std::string("error") + (e.status() ? " (" + std::to_string(*e.status()) + ")" : "") + ": " + e.what();
    } catch (const std::exception& e) {
      outcome = std::string("error: ") + e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(seen.has_value(), c.body_seen);
    if (seen) {
      EXPECT_EQ(*seen, c.body);
    }
  }
}

TEST(UploadAnswerTest, ABodyCutAtTheReadCapIsAnError) {
  UploadAnswer answer{.status = 200, .body = R"({"relative_path": "p"})", .cut_at = 1024};
  EXPECT_THROW(read_upload_answer(answer, ""), UploadError);
}
