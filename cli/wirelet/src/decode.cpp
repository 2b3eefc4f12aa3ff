#include "decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <common/json_depth.hpp>
#include <common/utf8.hpp>
#include <wirelet/frame.hpp>

#include "utf8_fast.hpp"

namespace vornik::wirelet::detail {

namespace {

using Json = nlohmann::ordered_json;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

[[noreturn]] void undecodable(const char* encoding) {
  throw std::runtime_error(std::string("cannot decode binary frame as ") + encoding);
}

std::string decode_utf16(std::string_view b, std::size_t start, bool big_endian, const char* name) {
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

std::string decode_utf32(std::string_view b, std::size_t start, bool big_endian, const char* name) {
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

bool starts_with(std::string_view s, std::initializer_list<std::uint8_t> prefix) {
  if (s.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (auto p : prefix)
    if (byte_at(s, i++) != p) return false;
  return true;
}

}  // namespace

std::string decode_binary_text(std::string_view b) {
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
  std::string_view text = b.substr(start);
  if (!utf8_fast::is_valid(text)) undecodable("utf-8");
  return std::string(text);
}

bool parse_flat_utf8(std::string_view text, Json& out);

namespace {

// Up to this many members, a new member's name is looked up in the object at once; past it,
// names are taken as they come and repeats are merged when the object is complete, so an
// object of n members costs n log n steps at worst instead of n squared.
constexpr std::size_t SCAN_LIMIT = 16;

// The member named `key`, when the object is small enough to look it up in.
Json* small_object_member(Json::object_t& members, std::string_view key) {
  if (members.size() > SCAN_LIMIT) return nullptr;
  for (auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

// A complete object whose names were not all looked up: like the general reader, a repeated
// name keeps its first place and its last value.
void merge_repeated_names(Json::object_t& object) {
  Json::object_t::Container& members = object;  // by position
  const std::size_t n = members.size();
  if (n <= SCAN_LIMIT) return;
  // Positions sorted by name, then position; by a hash of the name first, so that nearly
  // every comparison is of two integers. Names that share a hash still sort by their text.
  struct Entry {
    std::size_t hash;
    std::uint32_t at;
  };
  std::vector<Entry> order(n);
  for (std::size_t i = 0; i < n; ++i)
    order[i] = {std::hash<std::string_view>{}(members[i].first), static_cast<std::uint32_t>(i)};
  const auto same_name = [&members](const Entry& a, const Entry& b) {
    return a.hash == b.hash && members[a.at].first == members[b.at].first;
  };
  std::sort(order.begin(), order.end(), [&members](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const int c = members[a.at].first.compare(members[b.at].first);
    return c < 0 || (c == 0 && a.at < b.at);
  });
  std::vector<bool> dropped;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && same_name(order[j], order[i])) ++j;
    if (j - i > 1) {
      if (dropped.empty()) dropped.assign(n, false);
      members[order[i].at].second = std::move(members[order[j - 1].at].second);
      for (std::size_t k = i + 1; k < j; ++k) dropped[order[k].at] = true;
    }
    i = j;
  }
  if (dropped.empty()) return;
  // Names are const in place; only a hostile frame repeats them, so copying them is fine.
  Json::object_t::Container kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
  members.swap(kept);
}

// Builds the value the general reader builds, without its member look-up, which scans the
// whole object for every new name.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(number_integer_t v) { return place(v); }
  bool number_unsigned(number_unsigned_t v) { return place(v); }
  bool number_float(number_float_t v, const string_t&) { return place(v); }
  bool string(string_t& v) { return place(v); }
  bool binary(binary_t& v) { return place(std::move(v)); }
  bool start_object(std::size_t) {
    open_.push_back(&slot());
    *open_.back() = Json::object();
    return true;
  }
  bool key(string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    member_ = small_object_member(members, name);
    if (!member_) member_ = &members.emplace_back(name, nullptr).second;
    return true;
  }
  bool end_object() {
    merge_repeated_names(open_.back()->get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(&slot());
    *open_.back() = Json::array();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes: the root, the end of the open array or the member just named.
  Json& slot() {
    if (open_.empty()) return root_;
    if (open_.back()->is_array()) return open_.back()->get_ref<Json::array_t&>().emplace_back();
    return *member_;
  }
  template <class V>
  bool place(V&& v) {
    slot() = Json(std::forward<V>(v));
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the objects and arrays being filled, innermost last
  Json* member_ = nullptr;
};

}  // namespace

Json parse_frame(std::string_view data, bool binary, Json reuse) {
  std::string decoded;
  std::string_view text = data;
  if (binary) {
    decoded = decode_binary_text(data);
    text = decoded;
  }
  Json value = std::move(reuse);
  // Text frames were checked to be UTF-8 on arrival, decoded binary frames by the decoder.
  if (parse_flat_utf8(text, value)) return value;
  // The reader would skip a byte-order mark that a JSON text must not carry, and it stops
  // at a NUL byte, which a JSON text cannot hold anywhere. Nesting past the limit is kept
  // raw: every later reader of the record would pay for its depth.
  bool is_json = json_depth::within(text) && !text.starts_with("\xEF\xBB\xBF") &&
                 text.find('\0') == std::string_view::npos;
  if (is_json) {
    value = Json();
    DomBuilder builder(value);
    is_json = Json::sax_parse(text.begin(), text.end(), &builder);
  }
  if (!is_json) {
    Json record = Json::object();
    record["type"] = "_raw";
    record["raw"] = binary ? Json::binary(Json::binary_t::container_type(data.begin(), data.end()))
                           : Json(std::string(data));
    return record;
  }
  if (!value.is_object())
    throw std::runtime_error("received a JSON frame that is not an object (" + std::string(value.type_name()) + ")");
  return value;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(const char*& p, const char* end) {
  while (p != end && is_json_space(*p)) ++p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u"; -1 when they are not there.
long read_hex4(const char*& p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  p += 4;
  return v;
}

// How many bytes from `p` on are neither a quote, a backslash nor a control character:
// the part of a string that is copied as it is.
std::size_t plain_run(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1F);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, last_control), _mm_setzero_si128());
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(hit))
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    q += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t hit = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
    if (hit & highs) break;
    q += 8;
  }
#endif
  while (q != end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
  return static_cast<std::size_t>(q - p);
}

// How many bytes from `p`, which is inside a string, to its closing quote (or to `end`): no
// fewer than the rest of its text takes once its escapes are read.
std::size_t raw_rest(const char* p, const char* end) {
  for (const char* from = p;;) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (!quote) return static_cast<std::size_t>(end - p);
    std::size_t backslashes = 0;
    while (quote - backslashes > p && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - p);
    from = quote + 1;
  }
}

// The string whose opening quote `p` points at. The text is known to be valid UTF-8.
bool read_string(const char*& p, const char* end, std::string& out) {
  ++p;
  out.clear();
  bool sized = false;
  for (;;) {
    const std::size_t run = plain_run(p, end);
    // A string with an escape is seldom short (a text with line breaks): at its first escape
    // it is made room for once, as far as its closing quote, instead of growing at each one.
    if (!sized && p + run != end && p[run] == '\\') {
      sized = true;
      out.reserve(out.size() + run + raw_rest(p + run, end));
    }
    out.append(p, run);
    p += run;
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return false;
    if (*p++ == '"') return true;
    if (p == end) return false;
    switch (*p++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = read_hex4(p, end);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          long low = read_hex4(p, end);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default: return false;
    }
  }
}

// The kind of value that starts at `p`, as far as its place must be made ready for it.
Json::value_t place_for(char c) { return c == '"' ? Json::value_t::string : Json::value_t::null; }

// A member value, into its place made by place_for; false for anything the general reader
// should see (nesting, fractions, exponents, long or malformed numbers).
bool read_value(const char*& p, const char* end, Json& out) {
  if (p == end) return false;
  switch (*p) {
    case '"':
      return read_string(p, end, out.get_ref<std::string&>());
    case 't':
      if (end - p < 4 || std::string_view(p, 4) != "true") return false;
      p += 4;
      out = true;
      return true;
    case 'f':
      if (end - p < 5 || std::string_view(p, 5) != "false") return false;
      p += 5;
      out = false;
      return true;
    case 'n':
      if (end - p < 4 || std::string_view(p, 4) != "null") return false;
      p += 4;
      out = nullptr;
      return true;
    default: break;
  }
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* digits = p;
  std::uint64_t v = 0;
  while (p != end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
  const auto count = p - digits;
  if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
  if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  // The general reader gives unsigned for a number without a sign, signed for one with.
  if (negative)
    out = -static_cast<std::int64_t>(v);
  else
    out = v;
  return true;
}

}  // namespace

bool parse_flat_object(std::string_view text, Json& out) {
  return utf8_fast::is_valid(text) && parse_flat_utf8(text, out);
}

// parse_flat_object for a text already known to be valid UTF-8.
bool parse_flat_utf8(std::string_view text, Json& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  skip_space(p, end);
  if (p == end || *p != '{') return false;
  ++p;
  if (out.is_object())
    out.get_ref<Json::object_t&>().clear();
  else
    out = Json::object();
  auto& members = *out.get_ptr<Json::object_t*>();
  // Room for the two members of the frame that comes by the thousand (type and content):
  // small enough for the allocator's quickest free lists.
  members.reserve(2);
  skip_space(p, end);
  if (p != end && *p == '}') {
    ++p;
  } else {
    std::string key;
    for (;;) {
      if (p == end || *p != '"' || !read_string(p, end, key)) return false;
      skip_space(p, end);
      if (p == end || *p != ':') return false;
      ++p;
      skip_space(p, end);
      if (p == end) return false;
      // The value is read straight into its member. Like the general reader: a repeated
      // name keeps its first place and its last value.
      const Json::value_t place = place_for(*p);
      Json* same = small_object_member(members, key);
      Json& value = same ? (*same = Json(place)) : members.emplace_back(std::move(key), place).second;
      if (!read_value(p, end, value)) return false;
      skip_space(p, end);
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
      skip_space(p, end);
    }
  }
  skip_space(p, end);
  if (p != end) return false;
  merge_repeated_names(members);
  return true;
}

}  // namespace vornik::wirelet::detail
