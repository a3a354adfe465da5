#pragma once
// The desktop's one writer of the settings file. Every command that writes
// it hands in its change, which is applied to the file's latest contents
// one change at a time: a write answered done is not undone by another
// command saving a record it read before that write.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "apps/desktop/supervision/commit_point.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {

class SettingsWriter {
 public:
  using Change = std::function<void(settings::DesktopConfig&)>;

  // Loads the record in `folder`, applies `change` and saves it; the save's
  // error text. Blocking: run it on the blocking pool.
  std::expected<void, std::string> apply(const std::filesystem::path& folder, const Change& change,
                                         const Committed& committed);

 private:
  std::mutex mutex_;
};

}  // namespace virelant::supervision
