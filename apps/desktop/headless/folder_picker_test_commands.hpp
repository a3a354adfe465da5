#pragma once
// Test commands of the folder chooser: test_pick_folder queues the chooser's
// next answer (null: Cancel) and from its first use puts a stand-in in the
// chooser's place, which answers only what was queued (without a window the
// stand-in is there from the start); test_folder_picker_shown answers what
// the last chooser showed.
#include <memory>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/folder_chooser.hpp"

namespace virelant::desktop_shell {

void add_folder_picker_test_commands(CommandDispatcher& dispatcher, std::shared_ptr<FolderChooserSlot> slot);

}  // namespace virelant::desktop_shell
