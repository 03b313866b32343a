// Registering this program for the user as the handler of its own URL schemes.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Makes the desktop start `program` with the link as its only argument when a link of one of `schemes` is
// opened. On Linux: the user's desktop entry `<identifier>.desktop` with the scheme handlers, written when it
// is missing or says anything else (another program's path after a move), and the program made the user's
// default for every scheme that has no handler yet.
Result<void> register_url_schemes(const std::string& identifier, const std::string& name,
                                  const std::string& program, const std::vector<std::string>& schemes);

// The Exec value of a desktop entry that starts `program` with one URL: the program quoted by the desktop
// entry rules, then " %u".
std::string desktop_entry_exec(const std::string& program);

}  // namespace platform
