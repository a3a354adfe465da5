/*
 * Shows a modal GTK folder dialog and hands its outcome to a callback. show() wraps the request in
 * a closure and gives it to post_main_, so the GTK calls happen on the main thread whichever
 * thread asked. There the closure fetches the parent window, runs the dialog to its end and calls
 * done with the path or with nothing.
 */
#include "apps/desktop/gui/folder_chooser_dialog.hpp"

#include <string>

namespace virelant::desktop_shell {
namespace {

// Runs the dialog modally on the main thread: the chosen folder, or none.
std::optional<std::string> run_folder_dialog(const ChooserShown& shown, GtkWindow* parent) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(shown.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                  "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
  // Added without a mnemonic, so the button reads exactly as written.
  GtkWidget* use = gtk_button_new_with_label(std::string(kChooserButton).c_str());
  // GTK makes a widget the default only if it can be one, so this comes before the default
  // response is set.
  gtk_widget_set_can_default(use, TRUE);
  gtk_widget_show(use);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), use, GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  gtk_file_chooser_set_show_hidden(chooser, FALSE);
  gtk_file_chooser_set_current_folder(chooser, shown.folder.c_str());
  // A Viewer names the folder in the message: plain text, never markup.
  GtkWidget* message = gtk_label_new(nullptr);
  gtk_label_set_use_markup(GTK_LABEL(message), FALSE);
  gtk_label_set_text(GTK_LABEL(message), shown.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0.0F);
  gtk_widget_show(message);
  gtk_file_chooser_set_extra_widget(chooser, message);

  std::optional<std::string> chosen;
  // Blocks here in a nested main loop, so other main-thread work can still run while the dialog is
  // open.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The path is a fresh GLib string: copy it, then free it. A null path leaves the result empty,
    // just like Cancel.
    if (gchar* path = gtk_file_chooser_get_filename(chooser); path != nullptr) {
      chosen = std::string(path);
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

class FolderChooserDialog final : public FolderChooser {
 public:
  FolderChooserDialog(std::function<void(std::function<void()>)> post_main,
                      std::function<GtkWindow*()> parent)
      : post_main_(std::move(post_main)), parent_(std::move(parent)) {}

  bool show(const ChooserShown& shown, Done done) override {
    // The closure holds copies and not `this`, so it stays valid after the caller's `shown` and
    // even this object are gone. The parent is looked up only when the dialog opens.
    post_main_(
        [shown, done = std::move(done), parent = parent_] { done(run_folder_dialog(shown, parent())); });
    return true;
  }

 private:
  std::function<void(std::function<void()>)> post_main_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::shared_ptr<FolderChooser> make_folder_chooser_dialog(
    std::function<void(std::function<void()>)> post_main, std::function<GtkWindow*()> parent) {
  return std::make_shared<FolderChooserDialog>(std::move(post_main), std::move(parent));
}

}  // namespace virelant::desktop_shell
