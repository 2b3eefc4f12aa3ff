// Turning the bytes a terminal sends into key presses; pure and table-tested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornik::terminal {

enum class KeyCode {
  text,       // one typed character (UTF-8 in `text`)
  paste,      // a bracketed paste; the pasted bytes are in `text`
  enter,
  tab,
  shift_tab,
  escape,
  backspace,
  delete_forward,
  up,     // also Ctrl+P
  down,   // also Ctrl+N
  left,   // also Ctrl+B
  right,  // also Ctrl+F
  home,        // also Ctrl+A
  end,         // also Ctrl+E
  word_left,   // Alt+B, Ctrl+Left, Alt+Left
  word_right,  // Alt+F, Ctrl+Right, Alt+Right
  ctrl_c,
  ctrl_d,
  ctrl_k,
  ctrl_l,
  ctrl_u,
  ctrl_w,
  ctrl_y,  // yank what was cut last
  ctrl_t,  // transpose characters
  ctrl_r,  // search the history backwards
  ctrl_g,  // abort a search
  undo,    // Ctrl+_ (Ctrl+/ on most terminals)
  alt_backspace,
  alt_d,  // delete the word after the cursor
  control,  // any other control byte (in `text`)
  unknown,  // an escape sequence we do not bind (in `text`)
};

struct Key {
  KeyCode code = KeyCode::unknown;
  std::string text;

  friend bool operator==(const Key&, const Key&) = default;
};

const char* key_name(KeyCode code);

// Incremental decoder. Bytes may arrive split anywhere; a lone Escape stays pending until
// more bytes arrive or the caller's short timer runs out and calls flush().
class KeyDecoder {
 public:
  std::vector<Key> feed(std::string_view bytes);
  // True when the buffer holds the start of an escape sequence that a timer must settle.
  bool waiting_for_escape() const;
  // The timer ran out: what is pending is a lone Escape (and whatever followed it).
  std::vector<Key> flush();

 private:
  void decode(std::vector<Key>& out, bool final);

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace vornik::terminal
