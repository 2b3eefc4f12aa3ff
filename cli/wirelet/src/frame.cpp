/*
 * Renders JSON values as text with ", " and ": " separators, and prepares received frames for
 * debug output. dump_frame walks a value with an explicit stack. It uses append_open for scalars
 * and opening brackets, and append_string for escaped texts. python_float_repr formats doubles,
 * including NaN and Infinity. mask_tokens rescans valid JSON text and replaces the values of
 * secret members with "***". debug_frame_text chains that with the configured secrets and
 * show_controls, or falls back to bytes_repr for a binary frame that is not UTF-8.
 */
#include <wirelet/frame.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <common/secret_mask.hpp>
#include <common/utf8.hpp>

namespace vornik::wirelet {

namespace {

void append_u00(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  out += buf;
}

void append_string(std::string& out, const std::string& s) {
  // The whole text is checked before anything is written, so invalid UTF-8 throws with `out`
  // unchanged.
  if (!is_valid_utf8(s)) throw std::invalid_argument("frame text is not valid UTF-8");
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20)
          append_u00(out, c);
        else
          out += ch;
    }
  }
  out += '"';
}

// Writes a scalar, or the opening bracket of an array or object; true for the latter.
bool append_open(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return false;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return false;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return false;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return false;
    case Json::value_t::number_float: out += python_float_repr(v.get<double>()); return false;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return false;
    case Json::value_t::array: out += '['; return true;
    case Json::value_t::object: out += '{'; return true;
    case Json::value_t::binary: throw std::invalid_argument("a binary value has no JSON form");
    // A discarded value leaves the switch and reaches the throw below.
    case Json::value_t::discarded: break;
  }
  throw std::invalid_argument("a discarded value has no JSON form");
}

// Index just past the JSON string starting at `i` (which holds the opening quote).
std::size_t skip_string(std::string_view t, std::size_t i) {
  // A backslash skips the byte after it, so an escaped quote does not end the string; an
  // unterminated string runs to the end of the text.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return t.size();
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Members whose whole value is a secret: the access token under both of the service's
// spellings, a configured token (text or token object) and a token object's own tokens.
bool is_secret_member(std::string_view name) {
  static constexpr std::string_view secret[] = {
      "user_token",   "userToken",     "defaultToken", "accessToken", "access_token",
      "refreshToken", "refresh_token", "idToken",      "id_token",
  };
  for (auto s : secret)
    if (name == s) return true;
  return false;
}

// Index just past the JSON value starting at `i`; the text is known to be valid JSON.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  // Braces and brackets are counted together, with strings skipped so brackets inside them do not
  // count; valid JSON keeps the count balanced.
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_json_space(t[i])) ++i;
  return i;
}

}  // namespace

std::string dump_frame(const Json& value) {
  // An explicit stack instead of recursion: a value may hold outside JSON of any depth.
  struct Level {
    const Json* container;
    Json::const_iterator next;
    bool first = true;
  };
  std::string out;
  std::vector<Level> stack;
  // A scalar at the top is written whole here, and the loop never runs.
  if (append_open(out, value)) stack.push_back({&value, value.cbegin()});
  while (!stack.empty()) {
    // `top` refers into the vector, and push_back may reallocate it. So the iterator is advanced
    // before the push, and `top` is not used after it.
    Level& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    if (top.container->is_object()) {
      append_string(out, top.next.key());
      out += ": ";
    }
    const Json& child = *top.next;
    ++top.next;
    if (append_open(out, child)) stack.push_back({&child, child.cbegin()});  // `top` is stale now
  }
  return out;
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back to the same
  // double; for example, 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, res.ptr);  // [-]d[.ddd]e(+|-)xx, shortest round trip
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto epos = s.find('e');
  // The exponent follows the 'e', and `digits` is the mantissa without its point, such as "12345".
  int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (s[i] != '.') digits += s[i];

  std::string out;
  // Exponents from -4 to 15 are written positionally. 1234.5 gives int "1234" and frac "5". 1e15
  // gives "1000000000000000.0" after zero padding. 0.00012 gives "0." plus "000" plus "12".
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      std::string int_part = digits.substr(0, std::min(int_len, digits.size()));
      if (int_part.size() < int_len) int_part.append(int_len - int_part.size(), '0');
      std::string frac = digits.size() > int_len ? digits.substr(int_len) : "0";
      out = int_part + "." + frac;
    } else {
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    // Other exponents use scientific form with at least two exponent digits: 1e16 gives "1e+16"
    // and 1.5e-5 gives "1.5e-05".
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
  }
  return sign + out;
}

std::string mask_tokens(std::string_view text) {
  // Text that is not valid JSON comes back unchanged, with nothing masked; past this point the
  // scan may assume valid JSON.
  if (!Json::accept(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes outside strings are copied one at a time.
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    std::size_t end = skip_string(text, i);
    out.append(text.substr(i, end - i));
    // A string followed by ':' is a member name.
    std::size_t j = end;
    while (j < text.size() && is_json_space(text[j])) ++j;
    if (j < text.size() && text[j] == ':') {
      std::string name;
      try {
        // The name is decoded with its escapes, so an escaped spelling of a secret name still
        // matches; a failed parse leaves the name empty, which matches none.
        name = Json::parse(text.substr(i, end - i)).get<std::string>();
      } catch (const std::exception&) {
      }
      if (is_secret_member(name)) {
        // The whitespace after the colon is kept. Then the whole value, whether a string, number
        // or nested object, becomes "***" and is skipped.
        std::size_t k = j + 1;
        while (k < text.size() && is_json_space(text[k])) ++k;
        out.append(text.substr(end, k - end));
        out += "\"***\"";
        i = skip_value(text, k);
        continue;
      }
    }
    i = end;
  }
  return out;
}

std::string bytes_repr(std::string_view bytes) {
  // Tab, newline, carriage return, backslash and single quote are escaped, printable ASCII is
  // kept, and every other byte becomes \xNN. For example, bytes 00 61 ff give b'\x00a\xff'.
  std::string out = "b'";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out += '\'';
  return out;
}

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string debug_frame_text(std::string_view raw, bool binary, const std::vector<std::string>& secrets) {
  // A binary frame that is valid UTF-8 is shown as text, like a text frame. Member masking comes
  // before the configured secrets, and control characters are shown last.
  if (binary && !is_valid_utf8(raw)) return bytes_repr(raw);
  return show_controls(text::mask_secrets(mask_tokens(raw), secrets));
}

}  // namespace vornik::wirelet
