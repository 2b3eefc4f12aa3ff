// The user's home folder, found the same way for every file the program reads or writes:
// saved sessions, the saved login, generated files, the .env file and "~" in paths.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::home {

namespace detail {

inline std::string account_home(const char* user) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = user ? ::getpwnam_r(user, &entry, buf.data(), buf.size(), &found)
                      : ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

}  // namespace detail

// HOME when it is set and not empty, else the account's entry; empty when neither names one.
inline std::string folder() {
  if (const char* env = std::getenv("HOME"); env && *env) return env;
  return detail::account_home(nullptr);
}

// Why `home` cannot hold the program's files ("" when it can): it is missing, or something
// other than a folder stands there.
inline std::string unusable_reason(const std::string& home) {
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return "the home folder " + home + " does not exist";
    return "the home folder " + home + " cannot be used: " + std::strerror(err);
  }
  if (!S_ISDIR(st.st_mode)) return "the home folder " + home + " is not a folder";
  return {};
}

// The home folder, which must exist: it is never created on the program's behalf (a HOME
// that names a missing folder is a mistake to report, not a folder to make).
// Throws std::runtime_error naming the problem.
inline std::string existing_folder() {
  std::string home = folder();
  if (home.empty()) throw std::runtime_error("cannot find the home folder (HOME is not set and the account has none)");
  if (std::string why = unusable_reason(home); !why.empty()) throw std::runtime_error(why);
  return home;
}

// "~" or "~/..." becomes the home folder, "~user/..." that user's; anything else, or a
// "~user" with no such account, is returned unchanged.
inline std::string expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = path.find('/');
  const std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  std::string home = user.empty() ? folder() : detail::account_home(user.c_str());
  if (home.empty()) return std::string(path);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
  if (home == "/" && !rest.empty()) home.clear();
  return home + rest;
}

}  // namespace vornik::home
