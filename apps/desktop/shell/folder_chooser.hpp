#pragma once
// The system folder chooser as the download-folder approval uses it: what it
// shows, and the slot that holds the chooser of this run (the window's
// dialog, or in test builds a stand-in). Choosers answer on their own time
// through a callback, once; dropping the callback unanswered means the
// chooser went away.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace virelant::desktop_shell {

inline constexpr std::string_view kChooserTitle = "Change the Free Download folder";
inline constexpr std::string_view kChooserButton = "Use This Folder";

// What one chooser shows: its title, the folder it opens in and its message.
struct ChooserShown {
  std::string title;
  std::string folder;
  std::string message;
};

// The message under the chooser: the general sentence, led by the folder to
// pick when a Viewer's request names one (a label that is not UTF-8 counts
// as none).
std::string chooser_message(const std::optional<std::string>& label);

class FolderChooser {
 public:
  using Done = std::function<void(std::optional<std::string> chosen)>;
  virtual ~FolderChooser() = default;
  // Shows the chooser (for the window: posted to the main thread, modal);
  // `done` gets the chosen absolute path, or none when the owner cancels.
  // False when the chooser could not be started.
  virtual bool show(const ChooserShown& shown, Done done) = 0;
};

class FolderChooserSlot {
 public:
  void set(std::shared_ptr<FolderChooser> chooser);
  std::shared_ptr<FolderChooser> get() const;
  // Records `shown`, then shows it with the chooser in the slot; false
  // without one or when it could not start.
  bool show(const ChooserShown& shown, FolderChooser::Done done);
  // What the last chooser showed; none before any.
  std::optional<ChooserShown> last_shown() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FolderChooser> chooser_;
  std::optional<ChooserShown> last_;
};

}  // namespace virelant::desktop_shell
