// Temporary folders and the fixture file service for the upload tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "test_process.hpp"

namespace cargate_test {

namespace fs = std::filesystem;

using vornik::test_support::TempDir;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// tests/fixtures/file_service.py on an ephemeral port; stopped when this goes away (and by
// itself should the test die: it watches its standard input).
class FileService {
 public:
  explicit FileService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VORNIK_SOURCE_DIR) + "/tests/fixtures/file_service.py",
                                     "--port", "0", "--exit-on-stdin-eof", "--idle-timeout", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_.start({.argv = std::move(argv), .name = "the file service fixture", .stdin_pipe = true});
    port_ = std::stoi(process_.read_port());
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  vornik::test_support::TestProcess process_;
  int port_ = 0;
};

}  // namespace cargate_test
