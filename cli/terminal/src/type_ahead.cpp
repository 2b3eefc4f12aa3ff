/*
 * Moves decoded keys between three queues: take files each batch as pending for the open session
 * or as turn keys, turn_keys_first and route put older keys ahead of newer ones, and next pops the
 * oldest pending key.
 */
#include "type_ahead.hpp"

#include <iterator>
#include <utility>

namespace vornik::terminal::detail {

void TypeAhead::take(std::vector<Key> keys, bool session_open) {
  std::deque<Key>& to = session_open ? pending_ : in_turn_;
  for (auto& k : keys) to.push_back(std::move(k));
}

void TypeAhead::turn_keys_first() {
  pending_.insert(pending_.begin(), std::make_move_iterator(in_turn_.begin()), std::make_move_iterator(in_turn_.end()));
  in_turn_.clear();
}

void TypeAhead::route(bool to_prompt) {
  if (to_prompt) {
    // Kept keys go in front, so the prompt handles them before anything typed after it opened.
    pending_.insert(pending_.begin(), for_prompt_.begin(), for_prompt_.end());
    for_prompt_.clear();
  } else {
    for_prompt_.insert(for_prompt_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
}

Key TypeAhead::next() {
  // Callers check has_next first; front of an empty deque is undefined.
  Key key = std::move(pending_.front());
  pending_.pop_front();
  return key;
}

}  // namespace vornik::terminal::detail
