// Native file choosers: GtkFileChooserNative, which is the desktop's portal dialog where one
// answers and an in-process GTK dialog otherwise. Main thread only.
#pragma once

#include "platform/result.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrune::shell {

// `done` gets the chosen local paths (none when cancelled), or an error when a chosen location
// is no local file. A suggested name makes it a save dialog that asks before replacing a file.
void show_file_chooser(GtkWindow* parent, GtkFileChooserAction action, bool multiple,
                       const std::string* suggested_name,
                       std::function<void(Result<std::vector<std::string>>)> done);

}  // namespace kestrune::shell
