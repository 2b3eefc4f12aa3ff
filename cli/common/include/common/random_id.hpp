// Random names for files and multipart boundaries.
#pragma once

#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vornik::random_id {

// A new random version-4 UUID as 32 lower-case hex digits, without the dashes. Throws
// boost::uuids::entropy_error (a std::runtime_error) when the system gives no random bytes.
inline std::string uuid_hex() {
  static thread_local boost::uuids::random_generator generate;
  std::string text = boost::uuids::to_string(generate());
  std::erase(text, '-');
  return text;
}

}  // namespace vornik::random_id
