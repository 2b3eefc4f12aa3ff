// Keys read from the terminal and not handled yet, and whom each waits for.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "terminal/keys.hpp"

namespace vornik::terminal::detail {

class TypeAhead {
 public:
  // Decoded keys go to the open session, or, while none is open, wait as keys read during a
  // turn (which a Ctrl+C drops with the terminal's queue).
  void take(std::vector<Key> keys, bool session_open);
  // A session opened: what was read during the turn came before anything read from now on.
  void turn_keys_first();
  // Keys typed while no prompt waited (during a turn, or before a form opened) are kept for
  // the next prompt, which gets them before any key typed later: `to_prompt` when the top
  // session is one.
  void route(bool to_prompt);
  // Ctrl+C came as a signal: the keys read during the turn go with the terminal's queue.
  void drop_turn_keys() { in_turn_.clear(); }

  bool has_next() const { return !pending_.empty(); }
  Key next();
  // Like the terminal's own interrupt key, Ctrl+C at a prompt drops what was typed after it.
  void drop_pending() { pending_.clear(); }
  // Keys kept for the next prompt.
  std::size_t kept() const { return for_prompt_.size() + in_turn_.size(); }

 private:
  std::deque<Key> pending_;     // keys read but not handled yet by the top session
  std::deque<Key> for_prompt_;  // keys typed while no prompt waited, kept for the next one
  // Keys read during a turn while no session waited. The next session takes them before any
  // key read after.
  std::deque<Key> in_turn_;
};

}  // namespace vornik::terminal::detail
