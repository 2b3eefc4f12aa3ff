// The ~/.vornik/.env reader on arbitrary file content.
#include <cstdlib>
#include <fstream>
#include <set>

#include "config/runtime_settings.hpp"
#include "fuzz_support.hpp"

extern char** environ;

using namespace vornik;

namespace {

constexpr const char* kKept = "VORNIK_FUZZ_KEPT";

std::set<std::string> environment_names() {
  std::set<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    names.emplace(entry.substr(0, entry.find('=')));
  }
  return names;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether some line of the file names the variable: its text before the first "=",
// without blanks and an "export " prefix, is exactly `name`.
bool file_names(std::string_view content, const std::string& name) {
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = trim(content.substr(start, end - start));
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && trim(line.substr(0, eq)) == name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::as_text(data, size);
  const auto path = fuzz::scratch_dir() / ".env";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  ::setenv(kKept, "kept-value", 1);
  const std::set<std::string> before = environment_names();
  pilotdeck::load_dotenv(path);

  // A variable that was set keeps its value.
  const char* kept = std::getenv(kKept);
  FUZZ_CHECK(kept && std::string_view(kept) == "kept-value");

  // Every new variable is one the file names on a line of its own; then it is removed
  // so that the next input starts from the same environment.
  for (const std::string& name : environment_names()) {
    if (before.count(name)) continue;
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of(" \t\"'") == std::string::npos);
    FUZZ_CHECK(file_names(content, name));
    ::unsetenv(name.c_str());
  }
  FUZZ_CHECK(environment_names() == before);
  return 0;
}
