#include "apps/desktop/headless/folder_picker_test_commands.hpp"

#include <deque>
#include <mutex>

namespace virelant::desktop_shell {
namespace {

// Answers each chooser with the next queued answer, waiting for one when
// none is queued yet.
class StandInChooser final : public FolderChooser {
 public:
  // With "/tmp/a" and then null queued, the first chooser gets "/tmp/a" and the second gets
  // nothing, as on Cancel.
  bool show(const ChooserShown&, Done done) override {
    std::unique_lock lock(mutex_);
    if (queued_.empty()) {
      waiting_ = std::move(done);
      return true;
    }
    auto answer = std::move(queued_.front());
    queued_.pop_front();
    // Unlocked first, since the callback may open or answer another chooser and one thread can't
    // take this mutex twice.
    lock.unlock();
    done(std::move(answer));
    return true;
  }

  void queue(std::optional<std::string> answer) {
    std::unique_lock lock(mutex_);
    if (!waiting_) {
      queued_.push_back(std::move(answer));
      return;
    }
    // Cleared as it is taken, so the next answer is queued and not sent to a chooser already
    // answered.
    auto done = std::exchange(waiting_, nullptr);
    lock.unlock();
    done(std::move(answer));
  }

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::string>> queued_;
  Done waiting_;
};

}  // namespace

void add_folder_picker_test_commands(CommandDispatcher& dispatcher, std::shared_ptr<FolderChooserSlot> slot) {
  auto stand_in = std::make_shared<StandInChooser>();
  if (!slot->get()) slot->set(stand_in);
  dispatcher.add({"test_pick_folder",
                  Thread::Main,
                  {{"path", ArgType::TextOrNull}},
                  [slot, stand_in](const nlohmann::json& args) -> CommandResult {
                    if (slot->get() != stand_in) slot->set(stand_in);
                    const auto& path = args.at("path");
                    stand_in->queue(path.is_string() ? std::optional(path.get<std::string>()) : std::nullopt);
                    return Value(nullptr);
                  },
                  nullptr});
  dispatcher.add({"test_folder_picker_shown",
                  Thread::Main,
                  {},
                  [slot](const nlohmann::json&) -> CommandResult {
                    const auto shown = slot->last_shown();
                    if (!shown) return Value(nullptr);
                    Value out = Value::object();
                    out["title"] = shown->title;
                    out["folder"] = shown->folder;
                    out["message"] = shown->message;
                    return out;
                  },
                  nullptr});
}

}  // namespace virelant::desktop_shell
