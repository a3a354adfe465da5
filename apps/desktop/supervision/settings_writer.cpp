/*
 * Holds one mutex from load to save, so overlapping changes queue up; the unnamed Committed
 * argument is needed to call but never read.
 */
#include "apps/desktop/supervision/settings_writer.hpp"

namespace virelant::supervision {

std::expected<void, std::string> SettingsWriter::apply(const std::filesystem::path& folder,
                                                       const Change& change, const Committed&) {
  std::lock_guard lock(mutex_);
  auto cfg = settings::DesktopConfig::load_from(folder);
  change(cfg);
  return cfg.save_to(folder);
}

}  // namespace virelant::supervision
