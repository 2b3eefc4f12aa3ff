// Uploads against the fixture file service on 127.0.0.1.
#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "refusing_port.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

using namespace vornik::cargate;
using cargate_test::FileService;
using cargate_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Recorded {
  Json meta;
  std::string body;

  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : meta["headers"]) names.push_back(h[0].get<std::string>());
    return names;
  }
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& h : meta["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    return std::nullopt;
  }
  std::string boundary() const {
    auto ct = header("Content-Type").value_or("");
    auto pos = ct.find("boundary=");
    return pos == std::string::npos ? "" : ct.substr(pos + 9);
  }
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only: a proxy from the environment must not step in.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      home.env().unset(v);
    fs::create_directory(records);
  }

  std::unique_ptr<FileService> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--record-dir", records.string()});
    return std::make_unique<FileService>(args);
  }

  // Debug on, its lines collected in debug_lines, each with a line end.
  UploadSettings debugging(UploadSettings s) {
    s.debug = true;
    s.debug_sink = [this](std::string_view line) { debug_lines.append(line).append("\n"); };
    return s;
  }

  fs::path make_file(const std::string& name, const std::string& content) {
    fs::path p = work.path() / name;
    cargate_test::write_file(p, content);
    return p;
  }

  std::vector<Recorded> received() const {
    std::vector<fs::path> metas;
    for (const auto& e : fs::directory_iterator(records))
      if (e.path().extension() == ".json") metas.push_back(e.path());
    std::sort(metas.begin(), metas.end());
    std::vector<Recorded> out;
    for (const auto& m : metas) {
      fs::path body = m;
      body.replace_extension(".body");
      out.push_back({Json::parse(cargate_test::read_file(m)), cargate_test::read_file(body)});
    }
    return out;
  }

  UploadSettings settings_for(const FileService& svc) const {
    return UploadSettings{.base_url = svc.url(), .user_id = "u-1", .thread_id = "t-1", .token = "tok-SECRET-42"};
  }

  template <class Fn>
  std::string error_of(Fn fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  vornik::test_support::TempHome home;
  TempDir work;
  fs::path records = work.path() / "records";
  std::string debug_lines;
};

TEST_F(UploadTest, SendsTheExactBodyAndHeaders) {
  auto svc = start();
  fs::path file = make_file("a.txt", "hello");
  UploadSettings s = settings_for(*svc);
  s.base_url += "///";
  AttachmentRecord rec = upload_attachment_sync(s, {.path = file.string(), .description = "greeting"});
  EXPECT_EQ(rec.dump(), R"({"file_path":"uploads/1/a.txt","type":"text/plain","description":"greeting"})");

  auto reqs = received();
  ASSERT_EQ(reqs.size(), 1u);
  const Recorded& r = reqs[0];
  EXPECT_EQ(r.meta["method"], "POST");
  EXPECT_EQ(r.meta["path"], "/api/v2/upload_attachment");
  const std::string b = r.boundary();
  ASSERT_EQ(b.size(), 53u);
  EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(r.body, build_multipart_frame(b, "a.txt", "text/plain", "t-1", "u-1").head + "hello" +
                        build_multipart_frame(b, "a.txt", "text/plain", "t-1", "u-1").tail);
  EXPECT_EQ(r.body.size(), 440u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Vornik-Authorization"), "tok-SECRET-42");
  EXPECT_EQ(r.header("x-user-token"), "tok-SECRET-42");
  EXPECT_EQ(r.header("x-user-id"), "u-1");
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);

  auto names = r.header_names();
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Content-Type"), at("Vornik-Authorization"));
  EXPECT_LT(at("Vornik-Authorization"), at("x-user-token"));
  EXPECT_LT(at("x-user-token"), at("x-user-id"));
}

TEST_F(UploadTest, AbsentTokenAndEmptyUserSendNoHeadersButKeepTheParts) {
  auto svc = start();
  fs::path file = make_file("data.weird", "1,2");
  const std::optional<std::string> absent_or_empty[] = {std::nullopt, std::string()};
  for (const auto& token : absent_or_empty) {
    UploadSettings s{.base_url = svc->url(), .user_id = "", .thread_id = "", .token = token};
    AttachmentRecord rec = upload_attachment_sync(s, {.path = file.string()});
    EXPECT_EQ(rec["type"], "file");
  }
  auto reqs = received();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Vornik-Authorization"), std::nullopt);
    EXPECT_EQ(r.header("x-user-token"), std::nullopt);
    EXPECT_EQ(r.header("x-user-id"), std::nullopt);
    auto f = build_multipart_frame(r.boundary(), "data.weird", "file", "", "");
    EXPECT_EQ(r.body, f.head + "1,2" + f.tail);
  }
}

TEST_F(UploadTest, DeclaredTypeLinksAndOddNames) {
  auto svc = start();
  fs::path target = make_file("target.csv", "a,b");
  fs::create_symlink(target, work.path() / "link.txt");
  fs::path odd = make_file("we\"ird\nname.txt", "z");
  make_file("notes.md", "# hi");

  auto s = settings_for(*svc);
  EXPECT_EQ(upload_attachment_sync(s, {.path = (work.path() / "link.txt").string()})["type"], "text/csv");
  EXPECT_EQ(upload_attachment_sync(s, {.path = odd.string()})["type"], "text/plain");
  fs::current_path(work.path());
  EXPECT_EQ(upload_attachment_sync(s, {.path = "./notes.md", .type = "application/x-custom"})["type"],
            "application/x-custom");

  auto reqs = received();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].body, HasSubstr("filename=\"target.csv\"\r\nContent-Type: text/csv\r\n"));
  EXPECT_THAT(reqs[1].body, HasSubstr("filename=\"we%22ird%0Aname.txt\"\r\n"));
  EXPECT_THAT(reqs[2].body, HasSubstr("filename=\"notes.md\"\r\nContent-Type: application/x-custom\r\n"));
}

TEST_F(UploadTest, LargeFileArrivesWhole) {
  auto svc = start();
  std::string content(12 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  fs::path file = make_file("big.bin", content);
  upload_attachment_sync(settings_for(*svc), {.path = file.string()});
  auto reqs = received();
  ASSERT_EQ(reqs.size(), 1u);
  auto f = build_multipart_frame(reqs[0].boundary(), "big.bin", "application/octet-stream", "t-1", "u-1");
  EXPECT_EQ(reqs[0].body.size(), f.content_length(content.size()));
  EXPECT_TRUE(reqs[0].body == f.head + content + f.tail);
}

// How each status and body reads is checked on the answer reader itself; this is the road
// from the service to it.
TEST_F(UploadTest, ErrorStatusIsQuotedWithoutADebugLine) {
  auto svc = start({"--mode", "error", "--error-status", "503", "--error-body", "bad \xff byte"});
  fs::path file = make_file("a.txt", "hello");
  UploadSettings s = debugging(settings_for(*svc));
  try {
    upload_attachment_sync(s, {.path = file.string()});
    ADD_FAILURE() << "no error";
  } catch (const UploadError& e) {
    EXPECT_STREQ(e.what(), "Upload failed (503): bad \xef\xbf\xbd byte");
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(debug_lines, "") << "no debug line for a failure status";
}

TEST_F(UploadTest, TokenNeverShowsInErrorsOrDebugOutput) {
  auto svc = start({"--mode", "error", "--error-status", "401", "--error-body", "bad token: ", "--echo-header",
                    "x-user-token"});
  fs::path file = make_file("a.txt", "hello");
  EXPECT_EQ(error_of([&] { upload_attachment_sync(settings_for(*svc), {.path = file.string()}); }),
            "Upload failed (401): bad token: ***");

  auto echo = start({"--response-body", R"({"relative_path": "p", "seen": "tok-SECRET-42"})"});
  UploadSettings s = debugging(settings_for(*echo));
  upload_attachment_sync(s, {.path = file.string()});
  EXPECT_EQ(debug_lines, "[DEBUG][FILE_API][RESPONSE] {\"relative_path\": \"p\", \"seen\": \"***\"}\n");
}

TEST_F(UploadTest, SuccessBodyGivesThePathAndItsDebugLine) {
  const std::string body = R"({"relative_path": "dir/\u00e9.txt"})";
  auto svc = start({"--response-body", body});
  fs::path file = make_file("a.txt", "hello");
  UploadSettings s = debugging(settings_for(*svc));
  // The line goes to the sink alone; without one there is none: the library prints nothing itself.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto record = upload_attachment_sync(s, {.path = file.string()});
  s.debug_sink = nullptr;
  upload_attachment_sync(s, {.path = file.string()});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(debug_lines, "[DEBUG][FILE_API][RESPONSE] " + body + "\n");
  EXPECT_EQ(record["file_path"], "dir/\xc3\xa9.txt");
}

TEST_F(UploadTest, TransportFailures) {
  fs::path file = make_file("a.txt", "hello");
  {
    vornik::test_support::RefusingPort port;
    UploadSettings refused{.base_url = port.url(), .user_id = "u", .thread_id = "t", .token = "tok-SECRET-42"};
    try {
      upload_attachment_sync(refused, {.path = file.string()});
      ADD_FAILURE() << "no error";
    } catch (const UploadError& e) {
      std::string text = e.what();
      EXPECT_EQ(text.rfind("Upload failed: ", 0), 0u) << text;
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      EXPECT_THAT(text, HasSubstr("(connection refused)"));
      EXPECT_THAT(text, Not(HasSubstr("tok-secret-42")));
    }
  }

  // The request went out whole but no answer came: the transport's own error.
  auto svc = start({"--mode", "drop"});
  try {
    upload_attachment_sync(settings_for(*svc), {.path = file.string()});
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("Upload failed")));
  }
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(UploadTest, BadInputIsRefusedBeforeAnythingIsSent) {
  auto svc = start();
  fs::path file = make_file("a.txt", "hello");
  fs::create_directory(work.path() / "folder");
  auto s = settings_for(*svc);
  struct Case {
    const char* label;
    UploadSettings settings;
    LocalAttachment attachment;
    std::string message;
  };
  auto with = [&](auto change) {
    UploadSettings copy = s;
    change(copy);
    return copy;
  };
  const Case cases[] = {
      {"empty path", s, {.path = ""}, "Attachment not found: "},
      {"missing under home", s, {.path = "~/missing.txt"}, "Attachment not found: ~/missing.txt"},
      {"folder", s, {.path = (work.path() / "folder").string()},
       "Attachment not found: " + (work.path() / "folder").string()},
      {"token with line break", with([](auto& x) { x.token = "tok-SECRET-42\r\nX-Evil: 1"; }),
       {.path = file.string()}, "The access token must not contain CR, LF or NUL characters"},
      {"user id with line break", with([](auto& x) { x.user_id = "u\n1"; }), {.path = file.string()},
       "The user id must not contain CR, LF or NUL characters"},
      {"type with line break", s, {.path = file.string(), .type = "text/plain\r\nX: y"},
       "The attachment type must not contain CR, LF or NUL characters"},
      {"no scheme", with([](auto& x) { x.base_url = "127.0.0.1:1"; }), {.path = file.string()},
       "Invalid file service URL (expected http:// or https://): 127.0.0.1:1"},
      {"other scheme", with([](auto& x) { x.base_url = "ftp://127.0.0.1"; }), {.path = file.string()},
       "Invalid file service URL (expected http:// or https://): ftp://127.0.0.1"},
      {"no host", with([](auto& x) { x.base_url = "http://:80"; }), {.path = file.string()},
       "Invalid file service URL (the address names no host): http://:80"},
      // A password in the address is never shown.
      {"other scheme with user info", with([](auto& x) { x.base_url = "ftp://user:pw-SECRET@127.0.0.1"; }),
       {.path = file.string()}, "Invalid file service URL (expected http:// or https://): ftp://***@127.0.0.1"},
      {"no host with user info", with([](auto& x) { x.base_url = "http://pw-SECRET@:80"; }), {.path = file.string()},
       "Invalid file service URL (the address names no host): http://***@:80"},
      // The missing file is what the user can fix first.
      {"missing file and a bad address", with([](auto& x) { x.base_url = "ftp://127.0.0.1"; }),
       {.path = "~/missing.txt"}, "Attachment not found: ~/missing.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { upload_attachment_sync(c.settings, c.attachment); }), c.message);
  }
  EXPECT_EQ(received().size(), 0u);
}

// Runs `call` as a user that permissions bind: root reads any file, so under root it runs on a
// thread of its own that gives root up (the raw calls change that thread alone).
template <class Call>
void run_as_ordinary_user(Call&& call) {
  if (::geteuid() != 0) return call();
  std::thread([&] {
    const long nobody = 65534;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 ||
        ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) {
      ADD_FAILURE() << "could not give root up: " << std::strerror(errno);
      return;
    }
    call();
  }).join();
}

// A file the user may not read, and one in a folder the user may not enter, are refused with
// the file system's own error (permission denied), never as a missing file; nothing is sent.
TEST_F(UploadTest, AttachmentThatMayNotBeReadIsNotCalledMissing) {
  auto svc = start();
  fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path unreadable = make_file("secret.txt", "x");
  fs::permissions(unreadable, fs::perms::none);
  fs::create_directory(work.path() / "closed");
  fs::path shut_in = work.path() / "closed" / "inside.txt";
  cargate_test::write_file(shut_in, "x");
  fs::permissions(work.path() / "closed", fs::perms::none);
  const UploadSettings settings = settings_for(*svc);
  for (const fs::path& file : {unreadable, shut_in}) {
    SCOPED_TRACE(file.string());
    run_as_ordinary_user([&] {
      try {
        upload_attachment_sync(settings, {.path = file.string()});
        ADD_FAILURE() << "uploaded";
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
        EXPECT_THAT(e.what(), HasSubstr("cannot open attachment: Permission denied"));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  EXPECT_EQ(received().size(), 0u);
}

// Awaits upload_attachments from a coroutine on a loop with a worker pool, as the program does.
std::vector<AttachmentRecord> run_list(const UploadSettings& s, const std::vector<LocalAttachment>& list) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  std::vector<AttachmentRecord> out;
  std::exception_ptr failure;
  auto caller = [&]() -> boost::asio::awaitable<void> {
    out = co_await upload_attachments(pool, s, list);
  };
  boost::asio::co_spawn(io, caller(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  pool.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

TEST_F(UploadTest, ListUploadsInOrderAndStopsAtTheFirstFailure) {
  std::vector<LocalAttachment> files;
  for (const char* n : {"one.txt", "two.csv", "three.json"})
    files.push_back({.path = make_file(n, n).string(), .description = std::string("about ") + n});

  EXPECT_TRUE(run_list({.base_url = "ftp://never-contacted", .user_id = ""}, {}).empty());

  {
    auto svc = start();
    auto records = run_list(settings_for(*svc), files);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].dump(), R"({"file_path":"uploads/1/one.txt","type":"text/plain","description":"about one.txt"})");
    EXPECT_EQ(records[1]["file_path"], "uploads/2/two.csv");
    EXPECT_EQ(records[2]["type"], "application/json");
  }
  fs::remove_all(records);
  fs::create_directory(records);
  {
    auto svc = start({"--fail-from", "2", "--error-status", "401", "--error-body", "expired"});
    EXPECT_EQ(error_of([&] { run_list(settings_for(*svc), files); }), "Upload failed (401): expired");
    auto reqs = received();
    ASSERT_EQ(reqs.size(), 2u) << "the third file is not sent";
    EXPECT_THAT(reqs[1].body, HasSubstr("filename=\"two.csv\""));
  }
}

// An absent user id is a caller's mistake: refused before any file is looked at or sent,
// also for an empty list.
TEST_F(UploadTest, AbsentUserIdIsRefusedBeforeAnyWork) {
  auto svc = start();
  fs::path file = make_file("a.txt", "hello");
  UploadSettings s = settings_for(*svc);
  s.user_id.reset();
  const std::string message = "The user id (user_id) is required for an upload";
  EXPECT_EQ(error_of([&] { upload_attachment_sync(s, {.path = file.string()}); }), message);
  EXPECT_EQ(error_of([&] { upload_attachment_sync(s, {.path = "~/missing.txt"}); }), message);
  EXPECT_THROW(run_list(s, {{.path = file.string()}}), std::invalid_argument);
  EXPECT_THROW(run_list(s, {}), std::invalid_argument);
  EXPECT_EQ(received().size(), 0u);
}

// A service that answers without end is read only up to the cap; an error text quotes at
// most its first bytes.
TEST_F(UploadTest, AnswersAreReadOnlyUpToACap) {
  fs::path file = make_file("a.txt", "hello");
  const fs::path big = work.path() / "big-answer.json";
  cargate_test::write_file(big, R"({"relative_path": "p", "pad": ")" + std::string(2 << 20, 'x') + "\"}");
  auto svc = start({"--response-body-file", big.string()});
  EXPECT_EQ(error_of([&] { upload_attachment_sync(settings_for(*svc), {.path = file.string()}); }),
            "Upload response is larger than 1048576 bytes");

  auto failing = start({"--mode", "error", "--error-status", "500", "--response-body-file", big.string(),
                        "--error-body", std::string(100000, 'e')});
  EXPECT_EQ(error_of([&] { upload_attachment_sync(settings_for(*failing), {.path = file.string()}); }),
            "Upload failed (500): " + std::string(2000, 'e'));
}

// A service that refuses the upload before reading its body, then closes: its answer is
// reported, not the broken write.
TEST_F(UploadTest, RefusalBeforeTheBodyIsReadIsReported) {
  auto svc = start({"--mode", "refuse-early", "--error-status", "413", "--error-body", "too large"});
  fs::path file = make_file("big.bin", std::string(16 << 20, 'z'));
  try {
    upload_attachment_sync(settings_for(*svc), {.path = file.string()});
    ADD_FAILURE() << "no error";
  } catch (const UploadError& e) {
    EXPECT_EQ(std::string(e.what()), "Upload failed (413): too large");
    EXPECT_EQ(e.status(), 413);
  }
}

// HTTPS against the fixture with a throw-away CA chosen through SSL_CERT_FILE.
class UploadTlsTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    if (!vornik::test_support::sh("openssl version")) GTEST_SKIP() << "the openssl command line tool is not installed";
    ASSERT_TRUE(pki.make()) << "openssl could not make the test certificates in " << pki.dir;
    svc = start({"--tls-cert", pki.cert.string(), "--tls-key", pki.key.string()});
  }

  UploadSettings over_tls(const std::string& host) const {
    UploadSettings s = settings_for(*svc);
    s.base_url = "https://" + host + ":" + std::to_string(svc->port());
    return s;
  }

  vornik::test_support::Pki pki;
  vornik::test_support::TrustStore trust_store;
  std::unique_ptr<FileService> svc;
};

TEST_F(UploadTlsTest, TrustedCertificateForTheNameUploads) {
  trust_store.trust(pki.ca);
  fs::path file = make_file("a.txt", "hello");
  EXPECT_EQ(upload_attachment_sync(over_tls("localhost"), {.path = file.string()})["file_path"], "uploads/1/a.txt");
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].header("Host"), "localhost:" + std::to_string(svc->port()));
}

TEST_F(UploadTlsTest, UntrustedOrMisnamedCertificateIsRefused) {
  struct Case {
    const char* label;
    fs::path ca;
    std::string host, reason;
  };
  const Case cases[] = {
      {"untrusted CA", pki.other_ca, "localhost", "unable to get local issuer certificate"},
      // The certificate names only "localhost", not the address.
      {"address not named", pki.ca, "127.0.0.1", "IP address mismatch"},
  };
  fs::path file = make_file("a.txt", "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    trust_store.trust(c.ca);
    std::string text = error_of([&] { upload_attachment_sync(over_tls(c.host), {.path = file.string()}); });
    EXPECT_THAT(text, ::testing::StartsWith("Upload failed: TLS handshake failed ("));
    EXPECT_THAT(text, Not(HasSubstr(c.host)));
    EXPECT_THAT(text, HasSubstr(c.reason));
    EXPECT_THAT(text, Not(HasSubstr("tok-SECRET-42")));
  }
  EXPECT_EQ(received().size(), 0u);
}

}  // namespace
