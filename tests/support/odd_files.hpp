// What a host may leave where a program expects a regular file (a device, a FIFO, a socket, a
// folder), and how to tell afterwards that nothing replaced it.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

namespace vornik::test_support {

struct OddFile {
  const char* kind;  // as the program names it: "a FIFO"
  // Makes it at the path; false when this system does not allow it (a device node needs the
  // right to), with errno saying why.
  std::function<bool(const std::filesystem::path&)> make;
};

inline bool make_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return made;
}

inline const std::vector<OddFile>& odd_files() {
  static const std::vector<OddFile> odd = {
      // A node of the test's own, never /dev/null itself: a program run as root that replaced
      // a device node must only harm this one.
      {"a character device",
       [](const std::filesystem::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
      {"a FIFO", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"a socket", make_socket},
      {"a folder", [](const std::filesystem::path& p) { return std::filesystem::create_directory(p); }},
  };
  return odd;
}

// What a path is on disk, links not followed: equal before and after when nothing replaced it.
struct FileNode {
  mode_t mode = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool operator==(const FileNode&) const = default;
};

inline FileNode node_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode, st.st_ino, st.st_rdev};
}

inline void PrintTo(const FileNode& n, std::ostream* os) {
  *os << "mode " << std::oct << n.mode << std::dec << ", inode " << n.ino << ", device " << n.rdev;
}

}  // namespace vornik::test_support
