// Shared helpers of the fuzz targets: property checks that crash loudly, input splitting
// and a private scratch folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vornik::fuzz {

// A broken property: libFuzzer records the input that caused it as a crash.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\nFUZZ PROPERTY FAILED: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::vornik::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first NUL byte: a short selector or argument, then the body.
// Without a NUL the head is empty and the whole input is the body.
inline std::pair<std::string_view, std::string_view> split_head(std::string_view input) {
  std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {{}, input};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

// One folder per process, on a RAM disk when there is one (the stores fsync every write),
// removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::filesystem::path d = base / ("vornik-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return d;
  }();
  return dir;
}

// True when `text` has no C0 control other than "\n" and "\t", no DEL and no C1 control
// in UTF-8 form (U+0080..U+009F).
inline bool free_of_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace vornik::fuzz
