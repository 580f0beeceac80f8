#pragma once
// Control characters (U+0000–U+001F and U+007F) have no place in a text that
// is one line on screen, in a sheet or in a log: a name, a number, a code.
// They are invisible, break lines and columns, and cut C strings short.
#include <string_view>

namespace kiv::core {

// True when `text` holds a control character; with line_breaks, the tab, the
// line feed and the carriage return are allowed (texts of several lines).
bool has_control_character(std::string_view text, bool line_breaks = false);

}  // namespace kiv::core
