#include "token_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vornik::oauth::detail {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* step, const fs::path& path, int err) {
  std::string text = std::string("saving the login failed: ") + step;
  if (!path.empty()) text += " " + path.string();
  throw LoginError(text + ": " + std::strerror(err));
}

// Reads errno before anything can allocate and disturb it.
[[noreturn]] void fail_errno(const char* step, const fs::path& path = {}) { fail(step, path, errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  if (errno != EEXIST) fail_errno("create folder", folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) fail_errno("inspect folder", folder);
  if (!S_ISDIR(st.st_mode)) fail("folder", folder, ENOTDIR);
  // Other files of the program may have created the folder with the usual umask first.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    fail_errno("restrict folder", folder);
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("write");
    }
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

fs::path default_tokens_path() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) throw LoginError("cannot find the home folder for the saved login (HOME is not set)");
  return fs::path(home) / ".vornik" / "oauth_tokens.json";
}

std::optional<OAuthTokens> read_tokens(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const Json doc = Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  const auto access = text_member(doc, "access_token");
  const auto refresh = text_member(doc, "refresh_token");
  const auto expires_in = number_member(doc, "expires_in");
  const auto saved_at = number_member(doc, "saved_at");
  const auto base = text_member(doc, "oauth_base_url");
  const auto client = text_member(doc, "client_id");
  if (!access || !refresh || !expires_in || !saved_at || !base || !client) return std::nullopt;
  if (access->empty() && refresh->empty()) return std::nullopt;
  return OAuthTokens{*access, *refresh, *expires_in, *saved_at, *base, *client};
}

void write_tokens(const fs::path& file, const OAuthTokens& tokens) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  ensure_private_folder(folder);

  Json doc = Json::object();
  doc["access_token"] = tokens.access_token;
  doc["refresh_token"] = tokens.refresh_token;
  doc["expires_in"] = tokens.expires_in;
  doc["saved_at"] = tokens.saved_at;
  doc["oauth_base_url"] = tokens.oauth_base_url;
  doc["client_id"] = tokens.client_id;
  const std::string text = doc.dump(2) + "\n";

  std::string temp = (folder / (file.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));  // creates the file with mode 0600
  if (fd.get() < 0) fail_errno("create temporary file in", folder);
  try {
    if (::fchmod(fd.get(), 0600) != 0) fail_errno("set mode");
    write_all(fd.get(), text);
    if (::fsync(fd.get()) != 0) fail_errno("sync");
    if (::close(fd.release()) != 0) fail_errno("close");
    if (::rename(temp.c_str(), file.c_str()) != 0) fail_errno("replace", file);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename is durable only once the folder entry is.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

bool remove_tokens(const fs::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  const int err = errno;
  throw LoginError("removing the saved login failed: " + file.string() + ": " + std::strerror(err));
}

}  // namespace vornik::oauth::detail
