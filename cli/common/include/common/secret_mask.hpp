// The one masking of secrets (tokens, refresh tokens, address passwords) in printed text.
//
// A peer that echoes a secret rarely echoes it byte for byte: a close reason quotes the address
// with the token percent-encoded, a JSON answer escapes "/" or writes \u002b. So each character
// of a secret is matched in every form it can take there, in any mix: itself, %hh (either case,
// "+" for a space) or a JSON escape (\uhhhh, a surrogate pair, \/ and the other short escapes).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <common/utf8.hpp>

namespace vornik::text {

inline constexpr std::string_view SECRET_MASK = "***";
// Shorter secrets are left alone: masking them would garble ordinary words.
inline constexpr std::size_t MIN_MASKED_SECRET = 8;

namespace detail {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `n` hex digits at `p`, or -1.
inline long hex_at(std::string_view s, std::size_t p, std::size_t n) {
  if (p + n > s.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = hex_digit(s[p + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `s` as a JSON string holds it, without the quotes: the characters JSON must escape escaped.
inline std::string json_escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u00";
          out += HEX[(c >> 4) & 0xF];
          out += HEX[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Matches one secret in texts from a given start. Keeps its work space between calls, so
// that masking many short texts (streamed answer pieces) allocates nothing.
class SecretMatcher {
 public:
  struct Match {
    std::size_t end = std::string_view::npos;  // the end of the longest whole match; npos: none
    // Some way of matching ran into the end of the text before the secret's end: more text
    // might complete it.
    bool open = false;
  };

  explicit SecretMatcher(std::string secret) : secret_(std::move(secret)), levels_(secret_.size() + 1) {}

  const std::string& secret() const { return secret_; }

  // Breadth-first over the secret's bytes: levels_[k] holds the text positions reached after
  // its first k bytes, each once, so a secret full of "%" or "\" (each of which may stand for
  // itself or begin an escape) costs no more than any other.
  Match from(std::string_view text, std::size_t start) {
    text_ = text;
    open_ = false;
    levels_[0].push_back(start);
    std::size_t last = 0;  // the highest level reached
    for (std::size_t k = 0; k < secret_.size() && k <= last; ++k) {
      auto& here = levels_[k];
      std::sort(here.begin(), here.end());
      here.erase(std::unique(here.begin(), here.end()), here.end());
      for (const std::size_t p : here) step(p, k, last);
    }
    Match match;
    if (last == secret_.size())
      for (const std::size_t p : levels_[last])
        match.end = match.end == std::string_view::npos ? p : std::max(match.end, p);
    for (std::size_t k = 0; k <= last; ++k) levels_[k].clear();
    match.open = open_;
    return match;
  }

 private:
  void reach(std::size_t p, std::size_t k, std::size_t& last) {
    levels_[k].push_back(p);
    last = std::max(last, k);
  }

  // The text from `p` on is shorter than `n` hex digits and holds only hex digits.
  bool cut_hex(std::size_t p, std::size_t n) const {
    if (p + n <= text_.size()) return false;
    for (std::size_t i = p; i < text_.size(); ++i)
      if (hex_digit(text_[i]) < 0) return false;
    return true;
  }

  void step(std::size_t p, std::size_t k, std::size_t& last) {
    if (p >= text_.size()) {
      open_ = true;
      return;
    }
    const char c = text_[p];
    const char want = secret_[k];
    if (c == want) reach(p + 1, k + 1, last);
    if (c == '+' && want == ' ') reach(p + 1, k + 1, last);
    if (c == '%') {
      const long b = hex_at(text_, p + 1, 2);
      if (b >= 0 && static_cast<char>(b) == want) reach(p + 3, k + 1, last);
      // "%" or "%6" at the end may still become the byte wanted.
      if (p + 1 == text_.size() ||
          (p + 2 == text_.size() && hex_digit(text_[p + 1]) == static_cast<unsigned char>(want) >> 4))
        open_ = true;
    }
    if (c == '\\') {
      if (p + 1 < text_.size()) json_escape(p, k, last);
      else open_ = true;
    }
  }

  void json_escape(std::size_t p, std::size_t k, std::size_t& last) {
    const char e = text_[p + 1];
    char shortcut = 0;
    switch (e) {
      case '"': case '\\': case '/': shortcut = e; break;
      case 'b': shortcut = '\b'; break;
      case 'f': shortcut = '\f'; break;
      case 'n': shortcut = '\n'; break;
      case 'r': shortcut = '\r'; break;
      case 't': shortcut = '\t'; break;
      case 'u': break;
      default: return;
    }
    if (shortcut) {
      if (secret_[k] == shortcut) reach(p + 2, k + 1, last);
      return;
    }
    long cp = hex_at(text_, p + 2, 4);
    if (cp < 0) {
      if (cut_hex(p + 2, 4)) open_ = true;
      return;
    }
    std::size_t length = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A character past U+FFFF is written as a surrogate pair.
      const std::string_view rest = text_.substr(p + 6);
      if (rest.size() < 2 ? std::string_view("\\u").starts_with(rest) : rest.starts_with("\\u") && cut_hex(p + 8, 4)) {
        open_ = true;
        return;
      }
      if (p + 7 >= text_.size() || text_[p + 6] != '\\' || text_[p + 7] != 'u') return;
      const long low = hex_at(text_, p + 8, 4);
      if (low < 0xDC00 || low > 0xDFFF) return;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      length = 12;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return;
    }
    bytes_.clear();
    utf8::append(bytes_, static_cast<char32_t>(cp));
    if (secret_.compare(k, bytes_.size(), bytes_) == 0) reach(p + length, k + bytes_.size(), last);
  }

  std::string secret_;
  std::vector<std::vector<std::size_t>> levels_;
  std::string_view text_;
  bool open_ = false;
  std::string bytes_;
};

}  // namespace detail

// A set of secrets, ready to mask texts: whole ones, or a text that arrives in pieces.
// Keeps work space between calls: one masker per thread.
class SecretMasker {
 public:
  SecretMasker() = default;
  // Secrets shorter than `min_length` bytes (and empty ones) are left out.
  explicit SecretMasker(std::vector<std::string> secrets, std::size_t min_length = MIN_MASKED_SECRET) {
    // A JSON text quoting a secret JSON-escaped already (a frame shown as it came, a value
    // shown as JSON) escapes it once more: that form is masked as a secret of its own.
    const std::size_t given = secrets.size();
    for (std::size_t i = 0; i < given; ++i) {
      if (secrets[i].size() < min_length) continue;
      if (std::string quoted = detail::json_escaped(secrets[i]); quoted != secrets[i]) secrets.push_back(std::move(quoted));
    }
    // The longest first, so that a secret holding a shorter one is masked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (auto& secret : secrets) {
      if (secret.empty() || secret.size() < min_length) continue;
      if (std::any_of(matchers_.begin(), matchers_.end(), [&](const auto& m) { return m.secret() == secret; }))
        continue;
      may_start_[static_cast<unsigned char>(secret.front())] = true;
      if (secret.front() == ' ') may_start_['+'] = true;
      matchers_.emplace_back(std::move(secret));
    }
    if (!matchers_.empty()) may_start_['%'] = may_start_['\\'] = true;
  }

  // No secret to mask: masking changes nothing.
  bool empty() const { return matchers_.empty(); }

  // Appends `text` to `out` with every appearance of each secret, in any of its forms,
  // replaced by "***".
  void mask(std::string_view text, std::string& out) { scan(text, out, false); }
  std::string mask(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    mask(text, out);
    return out;
  }

  // The same for a piece of a text that goes on: stops before a tail that could begin a
  // secret the next piece might complete (a tail no longer than that secret's form), and
  // returns how many bytes of `text` it took. The caller hands the rest in again in front of
  // the next piece, or to mask() when no piece follows.
  std::size_t mask_prefix(std::string_view text, std::string& out) { return scan(text, out, true); }

 private:
  std::size_t scan(std::string_view text, std::string& out, bool hold_open_tail) {
    std::size_t copied = 0;  // text before this is in `out`
    std::size_t i = 0;
    while (i < text.size()) {
      // Only these bytes can begin a form of a secret; everything else is copied in runs.
      if (!may_start_[static_cast<unsigned char>(text[i])]) {
        ++i;
        continue;
      }
      std::size_t end = std::string_view::npos;
      bool open = false;
      for (auto& matcher : matchers_) {
        const auto match = matcher.from(text, i);
        open = open || match.open;
        if (match.end != std::string_view::npos) {
          end = match.end;
          break;
        }
      }
      if (end != std::string_view::npos) {
        out.append(text.substr(copied, i - copied));
        out += SECRET_MASK;
        i = copied = end;
        continue;
      }
      if (open && hold_open_tail) {
        out.append(text.substr(copied, i - copied));
        return i;
      }
      ++i;
    }
    out.append(text.substr(copied));
    return text.size();
  }

  std::vector<detail::SecretMatcher> matchers_;
  std::array<bool, 256> may_start_{};
};

// `text` with every appearance of `secret`, in any of its forms, replaced by "***". A secret
// shorter than `min_length` bytes (or empty) changes nothing.
inline std::string mask_secret(std::string_view text, std::string_view secret,
                               std::size_t min_length = MIN_MASKED_SECRET) {
  return SecretMasker({std::string(secret)}, min_length).mask(text);
}

// mask_secret for each secret, the longest first, so that a secret holding a shorter one is
// masked whole.
inline std::string mask_secrets(std::string_view text, std::vector<std::string> secrets,
                                std::size_t min_length = MIN_MASKED_SECRET) {
  return SecretMasker(std::move(secrets), min_length).mask(text);
}

}  // namespace vornik::text
