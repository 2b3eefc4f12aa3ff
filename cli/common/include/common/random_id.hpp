// Random names for threads, files and multipart boundaries.
#pragma once

#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vornik::random_id {

// A new random version-4 UUID in its usual form (lower-case hex with dashes). Throws
// boost::uuids::entropy_error (a std::runtime_error) when the system gives no random bytes.
inline std::string uuid() {
  static thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The same as 32 hex digits, without the dashes.
inline std::string uuid_hex() {
  std::string text = uuid();
  std::erase(text, '-');
  return text;
}

}  // namespace vornik::random_id
