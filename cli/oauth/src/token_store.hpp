// The saved login on disk: one JSON file, private to the user, replaced atomically.
#pragma once

#include <filesystem>
#include <optional>

#include <oauth/oauth.hpp>

namespace vornik::oauth::detail {

// ~/.vornik/oauth_tokens.json, with the home folder found now (HOME, else the account's entry).
// For saving, the home folder must exist (LoginError otherwise); it is never created.
std::filesystem::path default_tokens_path(bool for_saving);

// Absent when the file is missing, is not a regular file of at most 1 MiB, or does not hold a
// login record (JSON nested past the outside-JSON limit included).
std::optional<OAuthTokens> read_tokens(const std::filesystem::path& file);

// Writes a unique temporary sibling (mode 0600), syncs it and renames it over `file`; the folder
// is created, or narrowed, to mode 0700. Throws LoginError naming the step that failed.
void write_tokens(const std::filesystem::path& file, const OAuthTokens& tokens);

// True when there was a file to remove.
bool remove_tokens(const std::filesystem::path& file);

}  // namespace vornik::oauth::detail
