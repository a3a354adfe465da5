#pragma once
// Moving a finished file into place under a name that nobody has taken:
// the publication step of uploads. A name that exists is never replaced,
// so two uploads of one name cannot overwrite each other, and a file is
// visible under its final name only when it is complete.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/files/safe_fs.hpp"

namespace virelant::files {

using safe_fs::platform::Directory;
using safe_fs::platform::FsResult;

// Renames `from_name` in `from` to `to_name` in `to`, or fails with EEXIST
// and changes nothing when `to_name` exists. Where the file system has no
// such rename, a hard link under the new name and the removal of the old
// one do the same for a file.
FsResult<void> publish_no_replace(const Directory& from, std::string_view from_name, const Directory& to,
                                  std::string_view to_name);

// publish_no_replace under name_for(0), name_for(1), … name_for(last),
// moving on only while the name is taken; the name the file got. EEXIST
// when every name was taken; any other failure as it comes.
FsResult<std::string> publish_first_free(const Directory& from, std::string_view from_name,
                                         const Directory& to, std::uint32_t last,
                                         const std::function<std::string(std::uint32_t)>& name_for);

}  // namespace virelant::files
