#include "terminal/keys.hpp"

#include <optional>

#include <common/utf8.hpp>

#include "terminal/text.hpp"

namespace vornik::terminal {

namespace {

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

Key key(KeyCode code, std::string text = {}) { return Key{code, std::move(text)}; }

// Length of a complete CSI sequence at the start of `s` ("\x1b[" ...), 0 when incomplete,
// npos when malformed.
std::size_t csi_length(std::string_view s) {
  std::size_t i = 2;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x7E) return std::string_view::npos;
    ++i;
  }
  return 0;
}

// The cursor keys end with the same letter in the CSI form and in the SS3 form that the
// application cursor mode sends.
std::optional<KeyCode> cursor_key(char final_byte) {
  switch (final_byte) {
    case 'A': return KeyCode::up;
    case 'B': return KeyCode::down;
    case 'C': return KeyCode::right;
    case 'D': return KeyCode::left;
    case 'H': return KeyCode::home;
    case 'F': return KeyCode::end;
    default: return std::nullopt;
  }
}

// True when the modifier parameter of a cursor key ("1;5" for Ctrl, "1;3" for Alt, or a lone
// "5" from older terminals) holds Ctrl or Alt, which turn Left and Right into word moves.
bool ctrl_or_alt(std::string_view params) {
  std::size_t semi = params.find(';');
  std::string_view m = semi == std::string_view::npos ? params : params.substr(semi + 1);
  m = m.substr(0, m.find(';'));
  if (semi == std::string_view::npos && m == "1") return false;
  int value = 0;
  for (char c : m) {
    if (c < '0' || c > '9' || value > 1000) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 2 && ((value - 1) & 6) != 0;
}

KeyCode word_move(KeyCode code) {
  if (code == KeyCode::left) return KeyCode::word_left;
  if (code == KeyCode::right) return KeyCode::word_right;
  return code;
}

Key decode_csi(std::string_view seq) {
  char final_byte = seq.back();
  std::string_view params = seq.substr(2, seq.size() - 3);
  if (auto code = cursor_key(final_byte)) {
    // Shift does not change which key it is; Ctrl and Alt make Left and Right word moves.
    return key(ctrl_or_alt(params) ? word_move(*code) : *code);
  }
  std::string_view first = params.substr(0, params.find(';'));
  switch (final_byte) {
    case 'Z': return key(KeyCode::shift_tab);
    // rxvt's Shift+arrows.
    case 'a': return key(KeyCode::up);
    case 'b': return key(KeyCode::down);
    case 'c': return key(KeyCode::right);
    case 'd': return key(KeyCode::left);
    case '~':
      if (first == "1" || first == "7") return key(KeyCode::home);
      if (first == "4" || first == "8") return key(KeyCode::end);
      if (first == "3") return key(KeyCode::delete_forward);
      break;
    default: break;
  }
  return key(KeyCode::unknown, std::string(seq));
}

Key decode_ss3(char c, std::string_view seq) {
  if (auto code = cursor_key(c)) return key(*code);
  switch (c) {
    case 'M': return key(KeyCode::enter);
    // rxvt's Ctrl+arrows.
    case 'a': return key(KeyCode::up);
    case 'b': return key(KeyCode::down);
    case 'c': return key(KeyCode::word_right);
    case 'd': return key(KeyCode::word_left);
    default: return key(KeyCode::unknown, std::string(seq));
  }
}

// The Alt keys the line editor binds (Escape then the key, as terminals send Alt).
std::optional<KeyCode> alt_key(unsigned char c) {
  switch (c) {
    case 'b':
    case 'B': return KeyCode::word_left;
    case 'f':
    case 'F': return KeyCode::word_right;
    case 0x7F:
    case 0x08: return KeyCode::alt_backspace;
    case 'd':
    case 'D': return KeyCode::alt_d;
    default: return std::nullopt;
  }
}

Key control_key(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n': return key(KeyCode::enter);
    case '\t': return key(KeyCode::tab);
    case 0x7F:
    case 0x08: return key(KeyCode::backspace);
    case 0x03: return key(KeyCode::ctrl_c);
    case 0x04: return key(KeyCode::ctrl_d);
    case 0x01: return key(KeyCode::home);
    case 0x05: return key(KeyCode::end);
    case 0x02: return key(KeyCode::left);
    case 0x06: return key(KeyCode::right);
    case 0x10: return key(KeyCode::up);
    case 0x0E: return key(KeyCode::down);
    case 0x0B: return key(KeyCode::ctrl_k);
    case 0x0C: return key(KeyCode::ctrl_l);
    case 0x15: return key(KeyCode::ctrl_u);
    case 0x17: return key(KeyCode::ctrl_w);
    case 0x19: return key(KeyCode::ctrl_y);
    case 0x14: return key(KeyCode::ctrl_t);
    case 0x12: return key(KeyCode::ctrl_r);
    case 0x07: return key(KeyCode::ctrl_g);
    case 0x1F: return key(KeyCode::undo);
    default: return key(KeyCode::control, std::string(1, static_cast<char>(c)));
  }
}

// True when `s` is the valid start of a multi-byte character whose last bytes have not come
// yet. Bytes that can no longer make a character are not held: a key typed after them must
// not wait for more input.
bool character_on_its_way(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  const utf8::Step step = utf8::decode(s, 0);
  return !step.valid && step.size == s.size();
}

}  // namespace

const char* key_name(KeyCode code) {
  switch (code) {
    case KeyCode::text: return "text";
    case KeyCode::paste: return "paste";
    case KeyCode::enter: return "enter";
    case KeyCode::tab: return "tab";
    case KeyCode::shift_tab: return "shift_tab";
    case KeyCode::escape: return "escape";
    case KeyCode::backspace: return "backspace";
    case KeyCode::delete_forward: return "delete";
    case KeyCode::up: return "up";
    case KeyCode::down: return "down";
    case KeyCode::left: return "left";
    case KeyCode::right: return "right";
    case KeyCode::home: return "home";
    case KeyCode::end: return "end";
    case KeyCode::word_left: return "word_left";
    case KeyCode::word_right: return "word_right";
    case KeyCode::ctrl_c: return "ctrl_c";
    case KeyCode::ctrl_d: return "ctrl_d";
    case KeyCode::ctrl_k: return "ctrl_k";
    case KeyCode::ctrl_l: return "ctrl_l";
    case KeyCode::ctrl_u: return "ctrl_u";
    case KeyCode::ctrl_w: return "ctrl_w";
    case KeyCode::ctrl_y: return "ctrl_y";
    case KeyCode::ctrl_t: return "ctrl_t";
    case KeyCode::ctrl_r: return "ctrl_r";
    case KeyCode::ctrl_g: return "ctrl_g";
    case KeyCode::undo: return "undo";
    case KeyCode::alt_backspace: return "alt_backspace";
    case KeyCode::alt_d: return "alt_d";
    case KeyCode::control: return "control";
    case KeyCode::unknown: return "unknown";
  }
  return "unknown";
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Key> out;
  decode(out, false);
  return out;
}

bool KeyDecoder::waiting_for_escape() const { return !in_paste_ && !buffer_.empty() && buffer_[0] == '\x1b'; }

std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> out;
  decode(out, true);
  return out;
}

void KeyDecoder::decode(std::vector<Key>& out, bool final) {
  std::string_view s = buffer_;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::string_view rest = s.substr(pos);
    if (in_paste_) {
      auto end = rest.find(PASTE_END);
      if (end == std::string_view::npos) {
        // Keep a possible partial end marker in the buffer, the rest is paste content.
        std::size_t keep = 0;
        for (std::size_t k = std::min(rest.size(), PASTE_END.size() - 1); k > 0; --k) {
          if (PASTE_END.substr(0, k) == rest.substr(rest.size() - k)) {
            keep = k;
            break;
          }
        }
        paste_.append(rest.substr(0, rest.size() - keep));
        pos = s.size() - keep;
        break;
      }
      paste_.append(rest.substr(0, end));
      out.push_back(key(KeyCode::paste, std::move(paste_)));
      paste_.clear();
      in_paste_ = false;
      pos += end + PASTE_END.size();
      continue;
    }
    auto c = static_cast<unsigned char>(rest[0]);
    if (c == 0x1B) {
      if (rest.size() == 1) {
        if (!final) break;
        out.push_back(key(KeyCode::escape));
        pos += 1;
        continue;
      }
      if (rest[1] == '[') {
        std::size_t len = csi_length(rest);
        if (len == 0) {
          if (!final) break;
          // Timer ran out in the middle of a sequence: a lone Escape, then the rest as typed.
          out.push_back(key(KeyCode::escape));
          pos += 1;
          continue;
        }
        if (len == std::string_view::npos) {
          out.push_back(key(KeyCode::escape));
          pos += 1;
          continue;
        }
        std::string_view seq = rest.substr(0, len);
        if (seq == PASTE_START) {
          in_paste_ = true;
          paste_.clear();
        } else {
          out.push_back(decode_csi(seq));
        }
        pos += len;
        continue;
      }
      if (rest[1] == 'O') {
        if (rest.size() < 3) {
          if (!final) break;
          out.push_back(key(KeyCode::escape));
          pos += 1;
          continue;
        }
        out.push_back(decode_ss3(rest[2], rest.substr(0, 3)));
        pos += 3;
        continue;
      }
      if (rest[1] == '\x1b') {
        // Alt+arrow as rxvt and some others send it: Escape before a whole CSI sequence.
        if (rest.size() < 3 && !final) break;
        if (rest.size() >= 3 && rest[2] == '[') {
          std::size_t len = csi_length(rest.substr(1));
          if (len == 0 && !final) break;
          if (len != 0 && len != std::string_view::npos) {
            Key k = decode_csi(rest.substr(1, len));
            k.code = word_move(k.code);
            out.push_back(std::move(k));
            pos += 1 + len;
            continue;
          }
        }
      } else if (auto alt = alt_key(static_cast<unsigned char>(rest[1]))) {
        out.push_back(key(*alt));
        pos += 2;
        continue;
      }
      // Escape followed by anything else (an unbound Alt+key, or Escape typed before a key):
      // Escape first.
      out.push_back(key(KeyCode::escape));
      pos += 1;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out.push_back(control_key(c));
      pos += 1;
      continue;
    }
    if (!final && character_on_its_way(rest)) break;
    std::size_t p = 0;
    char32_t cp = decode_utf8(rest, p);
    std::string text;
    append_utf8(text, cp);
    out.push_back(key(KeyCode::text, std::move(text)));
    pos += p;
  }
  buffer_.erase(0, pos);
}

}  // namespace vornik::terminal
