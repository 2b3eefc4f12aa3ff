// The bridge to the artifact writer library.
#include "renderer/renderer.hpp"
#include "spoolmark/spoolmark.hpp"

namespace vornik::renderer {

// Converts the library's written records into (label, path) pairs. The hint is passed as a view
// over thread_hint, which outlives the call. An absent hint stays absent; the renderer's setter
// has already turned an empty thread id into absent.
std::vector<GeneratedFile> write_generated_files(const std::string& file_type, const std::string& file_path,
                                                 const Json& content,
                                                 const std::optional<std::string>& thread_hint) {
  std::optional<std::string_view> hint;
  if (thread_hint) hint = *thread_hint;
  std::vector<GeneratedFile> out;
  // Label and path are moved out of each record, which is a temporary owned by this loop.
  for (auto& written : spoolmark::write_spoolmark(file_type, file_path, content, hint))
    out.emplace_back(std::move(written.label), std::move(written.path));
  return out;
}

std::string format_generated_line(std::string_view label, std::string_view absolute_path) {
  return spoolmark::format_generated_line(label, absolute_path);
}

}  // namespace vornik::renderer
