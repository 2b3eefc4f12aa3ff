// Texts of the service as a run with no secret draws them: cleaned only (the renderer's
// `shown` without secrets), for the shell's tests that are not about masking.
#pragma once

#include <string_view>

#include "platform/shown_text.hpp"
#include "renderer/text.hpp"

namespace vornik::pilotdeck::testing_support {

inline const ShownText cleaned = [](std::string_view text) { return renderer::clean_server_text(text); };

}  // namespace vornik::pilotdeck::testing_support
