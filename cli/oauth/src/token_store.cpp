#include "token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <common/atomic_file.hpp>
#include <common/home.hpp>
#include <common/own_files.hpp>
#include <common/json_depth.hpp>

namespace vornik::oauth::detail {
namespace {

namespace fs = std::filesystem;

// Far above any real login record.
constexpr size_t MAX_SAVED_LOGIN_BYTES = 1 << 20;
// A writer fills its temporary file in milliseconds: one older than this was left by a kill.
constexpr std::chrono::seconds STALE_TEMP_AGE{60};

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

fs::path default_tokens_path(bool for_saving) {
  std::string home;
  try {
    // A missing home folder is reported, never made: the login would be saved where no later
    // run looks for it.
    home = for_saving ? home::existing_folder() : home::folder();
  } catch (const std::runtime_error& e) {
    throw LoginError(std::string("saving the login failed: ") + e.what());
  }
  if (home.empty())
    throw LoginError("cannot find the home folder for the saved login (HOME is not set and the account has none)");
  return fs::path(home) / own_files::FOLDER / own_files::LOGIN;
}

std::optional<OAuthTokens> read_tokens(const fs::path& file) {
  // Only a regular file of sane size is read: a FIFO or a link to a device would hold start-up.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_SAVED_LOGIN_BYTES))
    return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > MAX_SAVED_LOGIN_BYTES) return std::nullopt;
  }
  if (!json_depth::within(text)) return std::nullopt;
  const Json doc = Json::parse(text, nullptr, false);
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

  atomic_file::remove_temporaries(file, STALE_TEMP_AGE);
  try {
    atomic_file::replace(file, text, {.mode = 0600});
  } catch (const atomic_file::Error& e) {
    const int err = e.code().value();
    switch (e.step()) {
      case atomic_file::Step::create: fail("create temporary file in", folder, err);
      case atomic_file::Step::mode: fail("set mode", {}, err);
      case atomic_file::Step::write: fail("write", {}, err);
      case atomic_file::Step::sync: fail("sync", {}, err);
      case atomic_file::Step::close: fail("close", {}, err);
      case atomic_file::Step::rename: fail("replace", file, err);
    }
    throw;
  }
}

bool remove_tokens(const fs::path& file) {
  // After a logout no file holds a token: a writer's temporary file goes too, however new.
  const bool temporaries = atomic_file::remove_temporaries(file, std::chrono::seconds(0)) > 0;
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return temporaries;
  const int err = errno;
  throw LoginError("removing the saved login failed: " + file.string() + ": " + std::strerror(err));
}

std::optional<file_lock::Exclusive> lock_tokens(const fs::path& file, std::chrono::milliseconds wait) {
  // A renewal holds the lock for one exchange with the login service and does not change the
  // file until it is done: nothing tells a slow holder from a stuck one before `wait`.
  try {
    return file_lock::Exclusive(file.string() + ".lock", file, {wait, wait});
  } catch (const file_lock::Busy& busy) {
    throw LockBusy("renewing the saved login failed: another vornik process has held its lock file '" +
                   busy.lock_path() + "' for " + std::to_string(busy.unchanged().count()) + " s");
  } catch (const std::system_error&) {
    // Where no lock file can be made, no renewal can be saved either: the run renews for itself.
    return std::nullopt;
  }
}

}  // namespace vornik::oauth::detail
