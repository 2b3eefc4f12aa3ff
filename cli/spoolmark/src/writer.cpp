// Writing artifact jobs under the thread's folder, and the generated-file line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <common/home.hpp>
#include <common/own_files.hpp>
#include <common/posix_io.hpp>
#include <common/random_id.hpp>

#include "spoolmark/spoolmark.hpp"
#include "text.hpp"

namespace vornik::spoolmark {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kThreadSegmentChars = 128;
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kNameAttempts = 8;
// Put before a thread segment that names one of the program's own files or folders.
constexpr std::string_view kOwnNamePrefix = "thread-";

std::string sys_error(int err) { return std::strerror(err); }

// The home of every file the program writes; it must exist, as it is never created here.
fs::path home_folder() {
  try {
    return home::existing_folder();
  } catch (const std::runtime_error& e) {
    throw SpoolmarkError(std::string("cannot write generated files: ") + e.what());
  }
}

// The first entry below the program's folder `base` that the saved-sessions file's path
// goes through, when the environment moved that file inside it: compared as written and
// with links resolved, so up to two names.
std::vector<std::string> moved_sessions_entries(const fs::path& base) {
  std::vector<std::string> entries;
  const std::string text = own_files::sessions_path_text();
  std::error_code ec;
  const fs::path file = fs::absolute(home::expand_user(text), ec);
  if (ec) return entries;
  const auto add = [&](const fs::path& f, const fs::path& folder) {
    const fs::path rel = f.lexically_normal().lexically_relative(folder.lexically_normal());
    if (rel.empty() || *rel.begin() == "." || *rel.begin() == "..") return;
    entries.push_back(rel.begin()->string());
  };
  add(file, base);
  const fs::path real_file = fs::weakly_canonical(file, ec);
  if (ec) return entries;
  const fs::path real_base = fs::weakly_canonical(base, ec);
  if (!ec) add(real_file, real_base);
  return entries;
}

// True when a folder `name` in the program's folder `base` would be, or lie inside, one of
// the program's own files or folders: a name beginning with a dot (the settings file among
// them), the saved login or the saved sessions, their lock, temporary and set-aside siblings.
bool is_own_name(std::string_view name, const fs::path& base) {
  const auto is_or_beside = [name](std::string_view file) {
    return name == file || (name.starts_with(file) && name[file.size()] == '.');
  };
  if (name.starts_with('.') || is_or_beside(own_files::SESSIONS) || is_or_beside(own_files::LOGIN)) return true;
  for (const std::string& entry : moved_sessions_entries(base))
    if (is_or_beside(entry)) return true;
  return false;
}

// Creates the missing folders of `below` inside `base`, which exists.
void make_folders(const fs::path& base, const fs::path& below) {
  fs::path prefix = base;
  for (const auto& part : below) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw SpoolmarkError("cannot create folder '" + prefix.string() +
                         "' for generated files: " + sys_error(err == EEXIST ? ENOTDIR : err));
  }
}

// The first 10 hex digits of a new random version-4 UUID.
std::string unique_prefix() {
  try {
    return random_id::uuid_hex().substr(0, 10);
  } catch (const std::runtime_error& e) {
    throw SpoolmarkError(std::string("cannot name a generated file: no random numbers: ") + e.what());
  }
}

std::string job_file_name(const std::string& label) {
  const std::size_t slash = label.rfind('/');
  const std::string last = slash == std::string::npos ? label : label.substr(slash + 1);
  std::string name = unique_prefix() + "_" + safe_filename(last, "artifact", "");
  return std::string(detail::cut(name, std::string::npos, kMaxNameBytes));
}

// Creates a new file in `folder` (never an existing path, never through a link) and writes
// `data` into it; returns its name.
std::string write_new_file(const fs::path& folder, const std::string& label, const std::string& data) {
  for (int attempt = 0;; ++attempt) {
    const std::string name = job_file_name(label);
    const fs::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < kNameAttempts) continue;
      throw SpoolmarkError("cannot create generated file '" + path.string() + "': " + sys_error(errno));
    }
    auto fail = [&](int err) {
      ::close(fd);
      ::unlink(path.c_str());
      throw SpoolmarkError("cannot write generated file '" + path.string() + "': " + sys_error(err));
    };
    if (!posix_io::write_all(fd, data)) fail(errno);
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      throw SpoolmarkError("cannot write generated file '" + path.string() + "': " + sys_error(err));
    }
    return name;
  }
}

}  // namespace

fs::path artifact_dir(std::optional<std::string_view> thread_hint) {
  std::string segment = sanitize_path_segment(thread_hint.value_or(""), kThreadSegmentChars);
  if (segment.empty() || segment == "." || segment == "..") segment = "unknown-thread";
  const fs::path home = home_folder();
  const fs::path base = home / own_files::FOLDER;
  // A thread is named by the service: it must not take the name of the saved login or
  // sessions (whose next write would then fail for good). A prefixed name can only be taken
  // by a moved sessions file, hence the few rounds.
  for (int round = 0; round < 4 && is_own_name(segment, base); ++round)
    segment = std::string(kOwnNamePrefix) +
              std::string(detail::cut(segment, kThreadSegmentChars - kOwnNamePrefix.size(),
                                          kMaxNameBytes - kOwnNamePrefix.size()));
  if (is_own_name(segment, base))
    throw SpoolmarkError("cannot write generated files: the thread's folder '" + segment +
                         "' would be one of the program's own files");
  const fs::path below = fs::path(own_files::FOLDER) / segment / GENERATED_SUBDIR;
  make_folders(home, below);
  return home / below;
}

std::vector<WrittenArtifact> write_spoolmark(std::string_view file_type, std::string_view file_path,
                                             const Json& content,
                                             std::optional<std::string_view> thread_hint) {
  const std::vector<ArtifactJob> jobs = file_monitor_to_artifact_jobs(file_type, file_path, content);
  if (jobs.empty()) return {};
  const fs::path folder = artifact_dir(thread_hint);
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) throw SpoolmarkError("cannot resolve folder '" + folder.string() + "': " + ec.message());

  std::vector<WrittenArtifact> written;
  written.reserve(jobs.size());
  for (const auto& job : jobs) {
    const std::string name = write_new_file(resolved, job.label, job.data);
    written.push_back({job.label, (resolved / name).string()});
  }
  return written;
}

std::string format_generated_line(std::string_view label, std::string_view absolute_path) {
  std::string line = "Generated a file: ";
  line.append(label);
  line += " (";
  line.append(absolute_path);
  line += ')';
  return line;
}

}  // namespace vornik::spoolmark
