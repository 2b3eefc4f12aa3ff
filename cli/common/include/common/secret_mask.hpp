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
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <common/utf8.hpp>
#include <nlohmann/json.hpp>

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

// `s` as a JSON string holds it, without the quotes.
inline std::string json_escaped(const std::string& s) {
  const std::string quoted = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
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
    // Most starts are an ordinary byte equal to the secret's first, followed by one that can
    // neither be its second nor begin an escape: settled without the search.
    const char first = secret_[0];
    if (start < text.size() && text[start] == first && first != '%' && first != '\\' && first != '+' &&
        secret_.size() > 1) {
      if (start + 1 == text.size()) return Match{std::string_view::npos, true};
      const char next = text[start + 1];
      if (next != secret_[1] && next != '%' && next != '\\' && next != '+') return Match{};
    }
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
      add_start(secret.front());
      if (secret.front() == ' ') add_start('+');
      matchers_.emplace_back(std::move(secret));
    }
    if (!matchers_.empty()) {
      add_start('%');
      add_start('\\');
    }
  }

  // No secret to mask: masking changes nothing.
  bool empty() const { return matchers_.empty(); }

  // Appends `text` to `out` with every appearance of each secret, in any of its forms,
  // replaced by "***".
  void mask(std::string_view text, std::string& out) { scan(text, out, false, nullptr); }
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
  // With `untouched`, nothing is copied when nothing is masked or held back: it is set, and
  // `text` stands as it is (the common case of streamed text costs no copy).
  std::size_t mask_prefix(std::string_view text, std::string& out, bool* untouched = nullptr) {
    return scan(text, out, true, untouched);
  }

 private:
  // Past this many bytes that may begin a form, a table beats a search for each.
  static constexpr std::size_t SEARCHED_STARTS = 4;

  void add_start(char c) {
    if (may_start_[static_cast<unsigned char>(c)]) return;
    may_start_[static_cast<unsigned char>(c)] = true;
    starts_.push_back(c);
  }

  // Where each byte that may begin a form next occurs in a text: a byte is searched for again
  // only once the position last found for it is passed.
  class Starts {
   public:
    Starts(const SecretMasker& masker, std::string_view text) : masker_(masker), text_(text) {}
    // The first position from `from` on where a form of a secret may begin; the text's size
    // when there is none.
    std::size_t next(std::size_t from) {
      const auto& starts = masker_.starts_;
      if (starts.size() > SEARCHED_STARTS) {
        while (from < text_.size() && !masker_.may_start_[static_cast<unsigned char>(text_[from])]) ++from;
        return from;
      }
      std::size_t first = text_.size();
      for (std::size_t j = 0; j < starts.size(); ++j) {
        // A search that found none found none further on either.
        if (!searched_[j] || hits_[j] < from) {
          const void* hit =
              from < text_.size() ? std::memchr(text_.data() + from, starts[j], text_.size() - from) : nullptr;
          hits_[j] = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : text_.size();
          searched_[j] = true;
        }
        first = std::min(first, hits_[j]);
      }
      return first;
    }

   private:
    const SecretMasker& masker_;
    std::string_view text_;
    std::array<std::size_t, SEARCHED_STARTS> hits_{};
    std::array<bool, SEARCHED_STARTS> searched_{};
  };

  // Whether `text`, holding no byte that begins an escape, holds a secret or ends with the
  // start of one: without escapes a secret can appear only as itself.
  bool raw_secret_in(std::string_view text, bool hold_open_tail) const {
    for (const auto& matcher : matchers_) {
      const std::string& secret = matcher.secret();
      for (std::size_t from = 0; from < text.size();) {
        const void* hit = std::memchr(text.data() + from, secret[0], text.size() - from);
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        const std::size_t n = std::min(secret.size(), text.size() - at);
        // (The second byte first: most hits of the first end there.)
        if ((n == 1 || text[at + 1] == secret[1]) && std::memcmp(text.data() + at, secret.data(), n) == 0 &&
            (n == secret.size() || hold_open_tail))
          return true;
        from = at + 1;
      }
    }
    return false;
  }

  bool may_escape(std::string_view text) const {
    return std::memchr(text.data(), '%', text.size()) || std::memchr(text.data(), '\\', text.size()) ||
           (may_start_['+'] && std::memchr(text.data(), '+', text.size()));
  }

  std::size_t scan(std::string_view text, std::string& out, bool hold_open_tail, bool* untouched) {
    // The common case of a streamed piece: no escape and no secret, settled in a few searches.
    if (untouched && !may_escape(text) && !raw_secret_in(text, hold_open_tail)) {
      *untouched = true;
      return text.size();
    }
    std::size_t copied = 0;  // text before this is in `out`
    bool changed = untouched == nullptr;
    Starts starts(*this, text);
    std::size_t i = 0;
    while ((i = starts.next(i)) < text.size()) {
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
        changed = true;
        continue;
      }
      if (open && hold_open_tail) {
        out.append(text.substr(copied, i - copied));
        if (untouched) *untouched = false;
        return i;
      }
      ++i;
    }
    if (untouched) *untouched = !changed;
    if (changed) out.append(text.substr(copied));
    return text.size();
  }

  std::vector<detail::SecretMatcher> matchers_;
  std::array<bool, 256> may_start_{};
  std::vector<char> starts_;  // the bytes marked in may_start_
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
