// Module constants of the session driver.
#pragma once

#include <string_view>

namespace vornik::pilotdeck {

// Free-form answer handed to the question answering when --default-freeform-answer is absent or empty.
inline constexpr std::string_view DEFAULT_FREEFORM_ANSWER = "later";
// Quiet period after which a history replay counts as finished.
inline constexpr double PROMPT_SHELL_REPLAY_IDLE_SECONDS = 0.75;
// Longer quiet period while the replay has shown output but no terminal message yet.
inline constexpr double PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS = 3.0;
// Longest hold after the binding of a thread that is not new until its replay begins (the
// first replayed message or "resume_complete"): a slow service may pause before the history.
inline constexpr double REPLAY_START_WAIT_SECONDS = 5.0;
// Quiet spell after which a turn the agent began on its own (a live question while no query
// ran) counts as over for the next query.
inline constexpr double AGENT_TURN_QUIET_SECONDS = 3.0;
// Longest wait of a read of the saved sessions for the binding of a thread change just made.
inline constexpr double SAVED_SESSIONS_BINDING_WAIT_SECONDS = 10.0;
// Longest wait for the saved-session writes, at exit or before the picker reads them (beyond
// the store's own bound on its wait for the file's lock, 10 s).
inline constexpr double SAVED_SESSIONS_WRITE_WAIT_SECONDS = 15.0;

}  // namespace vornik::pilotdeck
