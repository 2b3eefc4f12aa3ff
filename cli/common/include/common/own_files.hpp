// The program's own files in the user's home folder. Generated files share that folder, in
// one folder per thread, so a thread (whose id the service chooses) must never be given a
// name that one of these already has.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace vornik::own_files {

// The program's folder in the home folder.
inline constexpr std::string_view FOLDER = ".vornik";
// Its files there; each may have siblings named "<file>.<something>" (lock, temporary and
// set-aside files).
inline constexpr std::string_view SESSIONS = "sessions.json";
inline constexpr std::string_view LOGIN = "oauth_tokens.json";
// Settings read at start-up (a dot name: never a thread's folder either).
inline constexpr std::string_view DOTENV = ".env";
// The environment variable that moves the saved-sessions file.
inline constexpr const char* SESSIONS_ENV = "VORNIK_MEMLOG";

// The saved-sessions file as the environment chooses it ($VORNIK_MEMLOG when set and not
// empty, else ~/.vornik/sessions.json), "~" not yet expanded.
inline std::string sessions_path_text() {
  if (const char* env = std::getenv(SESSIONS_ENV); env && *env) return env;
  return "~/" + std::string(FOLDER) + "/" + std::string(SESSIONS);
}

}  // namespace vornik::own_files
