#include "decode.hpp"

#include <cstdint>
#include <stdexcept>

#include <common/utf8.hpp>
#include <wirelet/frame.hpp>

namespace vornik::wirelet::detail {

namespace {

using Json = nlohmann::ordered_json;

std::uint8_t byte_at(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

[[noreturn]] void undecodable(const char* encoding) {
  throw std::runtime_error(std::string("cannot decode binary frame as ") + encoding);
}

std::string decode_utf16(const std::string& b, std::size_t start, bool big_endian, const char* name) {
  if ((b.size() - start) % 2 != 0) undecodable(name);
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return big_endian ? (byte_at(b, i) << 8) | byte_at(b, i + 1) : (byte_at(b, i + 1) << 8) | byte_at(b, i);
  };
  for (std::size_t i = start; i < b.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= b.size()) undecodable(name);
      std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) undecodable(name);
      utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      undecodable(name);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

std::string decode_utf32(const std::string& b, std::size_t start, bool big_endian, const char* name) {
  if ((b.size() - start) % 4 != 0) undecodable(name);
  std::string out;
  for (std::size_t i = start; i < b.size(); i += 4) {
    std::uint32_t cp = big_endian ? (std::uint32_t(byte_at(b, i)) << 24) | (byte_at(b, i + 1) << 16) |
                                        (byte_at(b, i + 2) << 8) | byte_at(b, i + 3)
                                  : (std::uint32_t(byte_at(b, i + 3)) << 24) | (byte_at(b, i + 2) << 16) |
                                        (byte_at(b, i + 1) << 8) | byte_at(b, i);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) undecodable(name);
    utf8::append(out, cp);
  }
  return out;
}

bool starts_with(const std::string& s, std::initializer_list<std::uint8_t> prefix) {
  if (s.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (auto p : prefix)
    if (byte_at(s, i++) != p) return false;
  return true;
}

}  // namespace

std::string decode_binary_text(const std::string& b) {
  if (starts_with(b, {0x00, 0x00, 0xFE, 0xFF})) return decode_utf32(b, 4, true, "utf-32");
  if (starts_with(b, {0xFF, 0xFE, 0x00, 0x00})) return decode_utf32(b, 4, false, "utf-32");
  if (starts_with(b, {0xFE, 0xFF})) return decode_utf16(b, 2, true, "utf-16");
  if (starts_with(b, {0xFF, 0xFE})) return decode_utf16(b, 2, false, "utf-16");
  std::size_t start = starts_with(b, {0xEF, 0xBB, 0xBF}) ? 3 : 0;
  if (start == 0 && b.size() >= 4) {
    if (b[0] == 0) return b[1] ? decode_utf16(b, 0, true, "utf-16-be") : decode_utf32(b, 0, true, "utf-32-be");
    if (b[1] == 0)
      return (b[2] || b[3]) ? decode_utf16(b, 0, false, "utf-16-le") : decode_utf32(b, 0, false, "utf-32-le");
  } else if (start == 0 && b.size() == 2) {
    if (b[0] == 0) return decode_utf16(b, 0, true, "utf-16-be");
    if (b[1] == 0) return decode_utf16(b, 0, false, "utf-16-le");
  }
  std::string text = b.substr(start);
  if (!is_valid_utf8(text)) undecodable("utf-8");
  return text;
}

Json parse_frame(const std::string& data, bool binary) {
  std::string text = binary ? decode_binary_text(data) : data;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The reader would skip a byte-order mark that a JSON text must not carry, and it stops
  // at a NUL byte, which a JSON text cannot hold anywhere.
  bool is_json = !value.is_discarded() && !text.starts_with("\xEF\xBB\xBF") &&
                 text.find('\0') == std::string::npos;
  if (!is_json) {
    Json record = Json::object();
    record["type"] = "_raw";
    record["raw"] = binary ? Json::binary(Json::binary_t::container_type(data.begin(), data.end())) : Json(data);
    return record;
  }
  if (!value.is_object())
    throw std::runtime_error("received a JSON frame that is not an object (" + std::string(value.type_name()) + ")");
  return value;
}

}  // namespace vornik::wirelet::detail
