#pragma once
// What a killed agent leaves behind: temporaries of its atomic writes, and
// the files area's staging files and scratch folders. At start the agent
// removes its own abandoned ones in the folders it owns and nothing else:
// names of its exact temporary patterns, entries of the expected kind owned
// by its user, never reached through a link, and older than the start.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::store {

using StartTime = std::chrono::system_clock::time_point;

// An atomic-write temporary's name taken apart.
struct TemporaryName {
  // What precedes the temporary suffix: the record's stem, or its whole
  // name for "<name>.tmp-<pid>-<nanoseconds>".
  std::string base;
  // The writer, for the names that carry it.
  std::optional<pid_t> pid;
};

// The temporaries our writers make beside a record: "<base>.tmp-<pid>-<UUIDv7>"
// (the default), "<base>.tmp-<pid>-<decimal>" (desktop bridge answers) and
// "<base>.<UUIDv7>.tmp" (download permissions). Anything else: none.
std::optional<TemporaryName> parse_store_temporary(std::string_view name);

// The canonical text of a version 7 UUID: lower-case hex, hyphenated.
bool is_uuid_v7_text(std::string_view text);

// True when no process with this id runs.
bool process_gone(pid_t pid);

enum class EntryKind { File, Folder };

// The entry `name` of the open folder `dir_fd` (never followed) is a `kind`
// owned by the effective user, whose contents and status last changed
// before `started`.
bool abandoned_entry(int dir_fd, std::string_view name, EntryKind kind, StartTime started);

// Opens `folder` for a sweep: a folder (the last step never through a link)
// owned by the effective user; -1 otherwise. The caller closes it.
int open_own_folder(const std::filesystem::path& folder);

// Removes the regular files of `folder` whose names `ours` accepts and that
// abandoned_entry finds abandoned; returns how many went.
std::size_t remove_abandoned_files(const std::filesystem::path& folder, StartTime started,
                                   const std::function<bool(std::string_view name)>& ours);

// Store temporaries whose writer no longer runs (or does not say), of any
// record, or with `base` only of that record (its stem or its name).
std::function<bool(std::string_view name)> store_temporaries(
    std::optional<std::filesystem::path> record = {});

}  // namespace virelant::store
