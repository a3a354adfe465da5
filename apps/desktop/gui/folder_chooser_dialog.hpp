#pragma once
// The system folder chooser: a modal GTK folder dialog over the window.
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "apps/desktop/shell/folder_chooser.hpp"

namespace virelant::desktop_shell {

// `post_main` runs a function on the main thread; `parent` gives the window
// the dialog belongs to (may be null).
std::shared_ptr<FolderChooser> make_folder_chooser_dialog(
    std::function<void(std::function<void()>)> post_main, std::function<GtkWindow*()> parent);

}  // namespace virelant::desktop_shell
