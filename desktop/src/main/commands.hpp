// The command table behind the bridge: each desktop command registered under its exact name on
// the thread its table entry gives, its arguments read in table order, its result as JSON. The
// shell refuses calls outside the grants before any of this runs.
#pragma once

#include "platform/result.hpp"
#include "shell/app.hpp"

#include <string>
#include <string_view>

namespace kestrune::desktop {

// HOME when set and not empty, else the user database's home directory, else "unknown path".
Result<std::string> workspace_home();

void register_commands(shell::App& app);

}  // namespace kestrune::desktop
