// The saved login on disk: one JSON file, private to the user, replaced atomically.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <common/file_lock.hpp>
#include <oauth/oauth.hpp>

namespace vornik::oauth::detail {

// ~/.vornik/oauth_tokens.json, with the home folder found now (HOME, else the account's entry).
// For saving, the home folder must exist (LoginError otherwise); it is never created.
std::filesystem::path default_tokens_path(bool for_saving);

// Absent when the file is missing, is not a regular file of at most 1 MiB, or does not hold a
// login record (JSON nested past the outside-JSON limit included).
std::optional<OAuthTokens> read_tokens(const std::filesystem::path& file);

// Writes a unique temporary sibling (mode 0600), syncs it and renames it over `file`; the folder
// is created, or narrowed, to mode 0700. Temporary siblings that killed writers left a minute
// or more ago (each holding a refresh token) are removed first. Throws LoginError naming the
// step that failed.
void write_tokens(const std::filesystem::path& file, const OAuthTokens& tokens);

// Removes the file and every temporary sibling of it. True when there was one to remove.
bool remove_tokens(const std::filesystem::path& file);

// The wait for the renewal lock was given up: another process held it all that time.
class LockBusy : public LoginError {
 public:
  using LoginError::LoginError;
};

// Held while the saved login is renewed, so that runs renewing it at once spend its refresh
// token once: an exclusive lock on "<file>.lock", bounded as the saved sessions' lock is.
// Absent when the lock file cannot be made (no folder yet, a read-only one). Throws LockBusy
// when another process held it for `wait`.
std::optional<file_lock::Exclusive> lock_tokens(const std::filesystem::path& file, std::chrono::milliseconds wait);

}  // namespace vornik::oauth::detail
