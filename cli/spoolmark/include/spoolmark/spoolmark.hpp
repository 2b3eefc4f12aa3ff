// Generated-file artifact writer: turns the agent's "file_monitor" reports into files under
// ~/.vornik/<thread segment>/generated_files/ and formats the line that announces each one.
//
// Every call blocks its caller; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornik::spoolmark {

using Json = nlohmann::ordered_json;

// The folder of a thread that holds its generated files.
inline constexpr std::string_view GENERATED_SUBDIR = "generated_files";

// A report that cannot be turned into files (CSV rows that do not fit the header, text
// that is not UTF-8), or a folder or file that cannot be made. Files written for earlier
// jobs of the same call stay on disk.
class SpoolmarkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file to write: the label it is announced under (one line, never blank) and its bytes
// (never empty).
struct ArtifactJob {
  std::string label;
  std::string data;
  bool operator==(const ArtifactJob&) const = default;
};

// A file written: the job's label and the file's absolute, link-resolved path.
struct WrittenArtifact {
  std::string label;
  std::string path;
  bool operator==(const WrittenArtifact&) const = default;
};

// The jobs of one report, in writing order. `file_type` picks the rule ("json",
// "json_folder", "csv", "excel", "binary", anything else; "" means "file"), compared
// lower-cased but untrimmed. Pure computation. Throws SpoolmarkError.
std::vector<ArtifactJob> file_monitor_to_artifact_jobs(std::string_view file_type,
                                                       std::string_view file_path,
                                                       const Json& content);

// A folder name from any text: trimmed, every code point that is not a Unicode letter or
// digit or one of "._-" replaced by "_", cut to `max_len` code points and 255 bytes.
// May return "", "." or "..".
std::string sanitize_path_segment(std::string_view value, std::size_t max_len = 128);

// A file name from the last component of `name` (or `default_name` when it has none),
// with `ext` appended unless it already ends in it (ASCII case ignored), characters
// replaced as in sanitize_path_segment, cut to 120 code points and 255 bytes.
std::string safe_filename(std::string_view name, std::string_view default_name = "output",
                          std::string_view ext = "");

// ~/.vornik/<segment>/generated_files, created (missing folders 0700); the segment is
// sanitize_path_segment(thread_hint), "unknown-thread" when that is "", "." or "..", and
// "thread-<segment>" when the segment names one of the program's own files or folders in
// ~/.vornik (a name beginning with a dot, the saved login, the saved sessions or a folder
// $VORNIK_MEMLOG puts them in, and their "<name>.*" siblings), which are never touched.
// The home is HOME when non-empty, else the account's; it must exist (only the folders
// below it are created). Throws SpoolmarkError.
std::filesystem::path artifact_dir(std::optional<std::string_view> thread_hint = std::nullopt);

// Writes every job of the report as a new file (mode 0600, never replacing or following an
// existing path) named "<10 random hex digits>_<safe name of the label's last part>" in
// artifact_dir(thread_hint). No jobs: returns {} and creates nothing. Throws SpoolmarkError.
std::vector<WrittenArtifact> write_spoolmark(std::string_view file_type, std::string_view file_path,
                                             const Json& content,
                                             std::optional<std::string_view> thread_hint = std::nullopt);

// "Generated a file: <label> (<absolute_path>)", without a line break.
std::string format_generated_line(std::string_view label, std::string_view absolute_path);

}  // namespace vornik::spoolmark
