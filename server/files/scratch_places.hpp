#pragma once
// Where the files area made scratch folders, so that a start after a kill can
// find them: a scratch folder lies in the folder it publishes into, anywhere
// in the user's roots. Before its first scratch folder in a folder, a run
// adds that folder to a short list in the configuration folder; the next
// start sweeps the listed folders and empties the list.
#include <cstddef>
#include <filesystem>

#include "shared/store/abandoned_temporaries.hpp"

namespace virelant::files::safe_fs::platform {
class Directory;
}

namespace virelant::files::scratch_places {

inline constexpr std::string_view kListFile = "files-scratch-folders.json";
// More folders than this in one run are not listed.
inline constexpr std::size_t kMaxFolders = 1024;

// Lists into `list` from now on, keeping what it already holds.
void record_into(const std::filesystem::path& list);
// Stops listing (tests).
void stop_recording();

// Lists the folder, unless it is listed already or nothing lists; called
// before a scratch folder is made in it.
void note(const safe_fs::platform::Directory& folder);

// In every folder on the list (reached from "/" without following a link),
// removes the scratch folders abandoned before `started`, then empties the
// list. Returns how many were removed.
std::size_t sweep(const std::filesystem::path& list, store::StartTime started);

// Removes the abandoned scratch folders of one folder.
std::size_t remove_abandoned_scratch(const safe_fs::platform::Directory& folder, store::StartTime started);

}  // namespace virelant::files::scratch_places
