// Generated-file reports: turning an agent's report into file jobs, and the name rules
// that keep those files inside their folder.
#include <spoolmark/spoolmark.hpp>

#include "fuzz_support.hpp"

using namespace vornik;
using spoolmark::Json;

namespace {

bool is_valid_utf8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// No C0, DEL or C1 control, no line or paragraph separator, no stray byte.
bool clean_line(std::string_view s) {
  if (!is_valid_utf8(s) || !fuzz::free_of_controls(s)) return false;
  if (s.find('\n') != std::string_view::npos || s.find('\t') != std::string_view::npos) return false;
  return s.find("\xe2\x80\xa8") == std::string_view::npos && s.find("\xe2\x80\xa9") == std::string_view::npos;
}

void check_name(const std::string& name) {
  FUZZ_CHECK(name.size() <= 255);
  FUZZ_CHECK(name.find('/') == std::string::npos);
  FUZZ_CHECK(name.find('\0') == std::string::npos);
  FUZZ_CHECK(is_valid_utf8(name));
  FUZZ_CHECK(fuzz::free_of_controls(name) && name.find('\n') == std::string::npos &&
             name.find('\t') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // "<file type>\0<file path>\0<content>": the content is JSON when it parses, else a text.
  auto [file_type, rest] = fuzz::split_head(fuzz::as_text(data, size));
  auto [file_path, body] = fuzz::split_head(rest);

  // The name rules on every piece of the input.
  for (std::string_view piece : {file_type, file_path, body}) {
    const std::string segment = spoolmark::sanitize_path_segment(piece);
    check_name(segment);
    FUZZ_CHECK(spoolmark::sanitize_path_segment(piece, 5).size() <= 5 * 4);
    const std::string safe = spoolmark::safe_filename(piece);
    check_name(safe);
    FUZZ_CHECK(!safe.empty());
    const std::string with_ext = spoolmark::safe_filename(piece, "output", ".json");
    check_name(with_ext);
  }

  Json content = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (content.is_discarded()) content = Json(std::string(body));

  std::vector<spoolmark::ArtifactJob> jobs;
  try {
    jobs = spoolmark::file_monitor_to_artifact_jobs(file_type, file_path, content);
  } catch (const spoolmark::SpoolmarkError& e) {
    FUZZ_CHECK(clean_line(e.what()));
    return 0;
  }
  for (const auto& job : jobs) {
    FUZZ_CHECK(!job.label.empty());
    FUZZ_CHECK(clean_line(job.label));
    FUZZ_CHECK(!job.data.empty());
    // The announcing line is one line whatever the label.
    FUZZ_CHECK(clean_line(spoolmark::format_generated_line(job.label, "/home/u/.vornik/t/generated_files/x")));
    check_name(spoolmark::safe_filename(job.label));
  }
  return 0;
}
