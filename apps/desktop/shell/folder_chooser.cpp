/*
 * Words the chooser's message and holds, under one mutex, the current chooser and the last request
 * made of it.
 */
#include "apps/desktop/shell/folder_chooser.hpp"

#include "shared/base/env.hpp"

namespace virelant::desktop_shell {

std::string chooser_message(const std::optional<std::string>& label) {
  const std::string general =
      "This folder will replace the current source for all authenticated Virelant viewers. Place files you "
      "want "
      "to share directly in the new folder.";
  if (!label || !base::is_valid_utf8(*label)) return general;
  return "Select " + *label + " to approve the Viewer\u2019s folder change. " + general;
}

void FolderChooserSlot::set(std::shared_ptr<FolderChooser> chooser) {
  std::lock_guard lock(mutex_);
  chooser_ = std::move(chooser);
}

std::shared_ptr<FolderChooser> FolderChooserSlot::get() const {
  std::lock_guard lock(mutex_);
  return chooser_;
}

bool FolderChooserSlot::show(const ChooserShown& shown, FolderChooser::Done done) {
  // This copy keeps the chooser alive through its show() even if set() replaces it meanwhile, and
  // lets that call run unlocked, so a chooser may use the slot again without deadlock.
  std::shared_ptr<FolderChooser> chooser;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the chooser is tried, so last_shown() reports it even when this returns
    // false.
    last_ = shown;
    chooser = chooser_;
  }
  // With an empty slot, `done` is dropped uncalled.
  return chooser && chooser->show(shown, std::move(done));
}

std::optional<ChooserShown> FolderChooserSlot::last_shown() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace virelant::desktop_shell
