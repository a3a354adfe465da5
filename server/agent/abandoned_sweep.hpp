#pragma once
// At start, what an earlier agent left when it was killed: the temporaries
// of its store writes, the quick-upload staging files and the files area's
// scratch folders. Only our own abandoned ones go (see
// shared/store/abandoned_temporaries.hpp).
#include <cstddef>
#include <filesystem>
#include <vector>

#include "shared/store/abandoned_temporaries.hpp"

namespace virelant::agent {

struct AbandonedPlaces {
  // Any record's temporaries in it; it also holds the scratch folder list.
  std::filesystem::path config_dir;
  // Records that may lie elsewhere: only their own temporaries are swept there.
  std::vector<std::filesystem::path> records;
  // The quick-upload folder.
  std::filesystem::path upload_dir;
};

struct AbandonedRemoved {
  std::size_t store_temporaries = 0;
  std::size_t staging_files = 0;
  std::size_t scratch_folders = 0;
};

// Sweeps, then lists scratch folders of this run into the configuration
// folder. Blocking file work.
AbandonedRemoved remove_abandoned(const AbandonedPlaces& places, store::StartTime started);

}  // namespace virelant::agent
