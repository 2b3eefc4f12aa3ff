// The one masking of secrets (tokens, refresh tokens, address passwords) in printed text.
//
// A peer that echoes a secret rarely echoes it byte for byte: a close reason quotes the address
// with the token percent-encoded, a JSON answer escapes "/" or writes \u002b. So each character
// of a secret is matched in every form it can take there, in any mix: itself, %hh (either case,
// "+" for a space) or a JSON escape (\uhhhh, a surrogate pair, \/ and the other short escapes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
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

// Matches `secret` in `text` from a start; the end of the longest match, or npos.
class SecretMatcher {
 public:
  SecretMatcher(std::string_view text, std::string_view secret)
      : text_(text), secret_(secret), levels_(secret.size() + 1) {}

  // Breadth-first over the secret's bytes: levels_[k] holds the text positions reached after
  // its first k bytes, each once, so a secret full of "%" or "\" (each of which may stand for
  // itself or begin an escape) costs no more than any other.
  std::size_t longest_from(std::size_t start) {
    levels_[0].push_back(start);
    std::size_t last = 0;  // the highest level reached
    for (std::size_t k = 0; k < secret_.size() && k <= last; ++k) {
      auto& here = levels_[k];
      std::sort(here.begin(), here.end());
      here.erase(std::unique(here.begin(), here.end()), here.end());
      for (const std::size_t p : here) step(p, k, last);
    }
    std::size_t best = std::string_view::npos;
    if (last == secret_.size())
      for (const std::size_t p : levels_[last]) best = best == std::string_view::npos ? p : std::max(best, p);
    for (std::size_t k = 0; k <= last; ++k) levels_[k].clear();
    return best;
  }

 private:
  void reach(std::size_t p, std::size_t k, std::size_t& last) {
    levels_[k].push_back(p);
    last = std::max(last, k);
  }

  void step(std::size_t p, std::size_t k, std::size_t& last) {
    if (p >= text_.size()) return;
    const char c = text_[p];
    const char want = secret_[k];
    if (c == want) reach(p + 1, k + 1, last);
    if (c == '+' && want == ' ') reach(p + 1, k + 1, last);
    if (c == '%') {
      const long b = hex_at(text_, p + 1, 2);
      if (b >= 0 && static_cast<char>(b) == want) reach(p + 3, k + 1, last);
    }
    if (c == '\\' && p + 1 < text_.size()) json_escape(p, k, last);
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
    if (cp < 0) return;
    std::size_t length = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A character past U+FFFF is written as a surrogate pair.
      if (p + 7 >= text_.size() || text_[p + 6] != '\\' || text_[p + 7] != 'u') return;
      const long low = hex_at(text_, p + 8, 4);
      if (low < 0xDC00 || low > 0xDFFF) return;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      length = 12;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return;
    }
    std::string bytes;
    utf8::append(bytes, static_cast<char32_t>(cp));
    if (secret_.substr(k, bytes.size()) == bytes) reach(p + length, k + bytes.size(), last);
  }

  std::string_view text_;
  std::string_view secret_;
  std::vector<std::vector<std::size_t>> levels_;
};

}  // namespace detail

// `text` with every appearance of `secret`, in any of its forms, replaced by "***". A secret
// shorter than `min_length` bytes (or empty) changes nothing.
inline std::string mask_secret(std::string_view text, std::string_view secret,
                               std::size_t min_length = MIN_MASKED_SECRET) {
  if (secret.empty() || secret.size() < min_length) return std::string(text);
  const char first = secret.front();
  detail::SecretMatcher matcher(text, secret);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Only these can begin a form of the secret; everything else is copied at once.
    if (c == first || c == '%' || c == '\\' || c == '+') {
      if (const std::size_t end = matcher.longest_from(i); end != std::string_view::npos) {
        out += SECRET_MASK;
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// mask_secret for each secret, the longest first, so that a secret holding a shorter one is
// masked whole.
inline std::string mask_secrets(std::string_view text, std::vector<std::string> secrets,
                                std::size_t min_length = MIN_MASKED_SECRET) {
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& secret : secrets) out = mask_secret(out, secret, min_length);
  return out;
}

}  // namespace vornik::text
