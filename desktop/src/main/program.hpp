// Everything the program adds to the shell's application: the private scheme for the main
// window's pages, the setup step that creates the panel and the terminal table, and the commands.
#pragma once

#include "shell/app.hpp"

namespace kestrune::desktop {

// Creates the panel (from the stored configuration, else the sample) and the empty terminal
// table as shared state.
Result<void> setup(shell::App& app);

void assemble(shell::App& app);

}  // namespace kestrune::desktop
