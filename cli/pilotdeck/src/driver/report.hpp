// The one way a failure reaches the user: classified into summary, hint and detail, outside
// text bounded, and no secret of the run shown.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "config/errors.hpp"
#include "renderer/renderer.hpp"

namespace vornik::pilotdeck {

// Outside text on its way to the user: every form of each secret masked first
// (text::mask_secrets), then bounded, so that a secret the cut would split is never shown in part.
std::string reportable_text(std::string_view text, const std::vector<std::string>& secrets,
                            std::size_t max_bytes = MAX_REPORTED_TEXT);

// Draws the error report through the renderer.
void report_error(renderer::StreamRenderer& renderer, CliErrorInfo info, bool debug,
                  const std::vector<std::string>& secrets = {});
// Classifies a failure (a connection failure as one) and draws its report.
void report_failure(renderer::StreamRenderer& renderer, std::exception_ptr failure, bool connection_failure,
                    bool debug, const std::vector<std::string>& secrets = {});

}  // namespace vornik::pilotdeck
