/*
 * Shows the platform's file chooser and returns at once; the answer reaches the callback later,
 * from the response handler on the main loop. The callback travels in a heap-allocated DialogDone
 * that the signal connection owns and deletes when its closure goes.
 */
#include "shell/dialogs.hpp"

namespace kestrune::shell {

namespace {

constexpr std::string_view kNotLocalFile = "the chosen location is not a local file";

struct DialogDone {
  std::function<void(Result<std::vector<std::string>>)> done;
};

}  // namespace

void show_file_chooser(GtkWindow* parent, GtkFileChooserAction action, bool multiple,
                       const std::string* suggested_name,
                       std::function<void(Result<std::vector<std::string>>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (suggested_name) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name->c_str());
  }
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
        auto* state = static_cast<DialogDone*>(d);
        std::vector<std::string> paths;
        bool local = true;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = files; f; f = f->next) {
            char* path = g_file_get_path(G_FILE(f->data));
            // A file without a local path gives null, and one such file fails the whole selection;
            // g_free accepts the null.
            if (path) paths.emplace_back(path); else local = false;
            g_free(path);
          }
          g_slist_free_full(files, g_object_unref);
        }
        // Moved out first, because the unref gives up the reference held since creation and may
        // free the dialog, its closure and state with it.
        auto done = std::move(state->done);
        g_object_unref(dialog);
        if (!local) return done(fail(std::string(kNotLocalFile)));
        // Any response but accept arrives here with no paths, so cancelling is an empty success,
        // not an error.
        done(std::move(paths));
      }),
      new DialogDone{std::move(done)},
      [](gpointer d, GClosure*) { delete static_cast<DialogDone*>(d); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace kestrune::shell
