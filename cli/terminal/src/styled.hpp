// Lines of styled fragments as the bytes that draw them.
#pragma once

#include <string>

#include "terminal/screen.hpp"

namespace vornik::terminal {

// Appends the line's text, each styled fragment wrapped in its look and a reset.
void append_styled(std::string& out, const Line& line, const StyleSheet& styles);

}  // namespace vornik::terminal
