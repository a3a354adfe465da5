/*
 * Clears leftovers in three passes (store temporaries, upload staging files, scratch folders),
 * passing the same start time to each, then logs one summary line if the total is above zero.
 */
#include "server/agent/abandoned_sweep.hpp"

#include "server/files/quick_upload.hpp"
#include "server/files/scratch_places.hpp"
#include "shared/log/log.hpp"

namespace virelant::agent {

namespace fs = std::filesystem;

AbandonedRemoved remove_abandoned(const AbandonedPlaces& places, store::StartTime started) {
  AbandonedRemoved removed;
  removed.store_temporaries =
      store::remove_abandoned_files(places.config_dir, started, store::store_temporaries());
  const auto config = places.config_dir.lexically_normal();
  for (const auto& record : places.records) {
    // A record directly in the config folder is skipped because the first sweep covered that
    // folder for every record; elsewhere the filter is built from the record itself. The
    // comparison is on normalized path text, so "/c/./a.json" counts as lying in "/c".
    if (!record.has_filename() || record.parent_path().lexically_normal() == config) continue;
    removed.store_temporaries +=
        store::remove_abandoned_files(record.parent_path(), started, store::store_temporaries(record));
  }
  removed.staging_files =
      store::remove_abandoned_files(places.upload_dir, started, files::quick_upload::is_staging_name);
  const fs::path list = places.config_dir / files::scratch_places::kListFile;
  removed.scratch_folders = files::scratch_places::sweep(list, started);
  // Must follow the sweep, which reads the same list file to find the earlier run's folders.
  files::scratch_places::record_into(list);
  if (removed.store_temporaries + removed.staging_files + removed.scratch_folders > 0) {
    logging::log_info("Removed what an earlier run left: " + std::to_string(removed.store_temporaries) +
                      " store temporaries, " + std::to_string(removed.staging_files) +
                      " upload staging files, " + std::to_string(removed.scratch_folders) +
                      " scratch folders");
  }
  return removed;
}

}  // namespace virelant::agent
