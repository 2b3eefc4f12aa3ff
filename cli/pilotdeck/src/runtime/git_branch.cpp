#include "runtime/git_branch.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether git could find a repository from `folder`: a ".git" (folder or file) there or in
// a parent, a bare repository's own layout, or git told where to look. Outside of all that
// git can only fail, and starting it costs more than the rest of a short run.
bool git_may_find_a_repository(const std::string& folder) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  std::error_code ec;
  fs::path dir = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return true;
  for (;;) {
    if (present(dir / ".git")) return true;
    if (present(dir / "HEAD") && present(dir / "objects") && present(dir / "refs")) return true;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return false;
    dir = std::move(parent);
  }
}

}  // namespace

std::string detect_git_branch(const std::string& folder, double time_limit_seconds) {
  if (!git_may_find_a_repository(folder)) return "-";
  ChildOptions options;
  options.folder = folder;
  options.time_limit_seconds = time_limit_seconds;
  options.capture_limit = 4096;  // no branch name is longer
  ChildResult result = run_child({"git", "rev-parse", "--abbrev-ref", "HEAD"}, options);
  if (!result.started || result.timed_out || !result.exited || result.exit_status != 0 || result.truncated) return "-";
  std::string branch = shown_text::trim(result.out);
  return branch.empty() ? "-" : branch;
}

}  // namespace vornik::pilotdeck
