#include "server/files/scratch_places.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "server/files/safe_fs.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/log/log.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::files::scratch_places {
namespace {

namespace fs = std::filesystem;
using safe_fs::platform::Directory;

constexpr std::size_t kListReadLimit = 4 * 1024 * 1024;

struct Recorder {
  std::mutex mutex;
  std::optional<fs::path> list;
  std::set<std::string> folders;
  bool full_logged = false;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

std::set<std::string> read_list(const fs::path& list) {
  std::set<std::string> out;
  auto text = store::read_file(list, kListReadLimit);
  if (!text) return out;
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("folders") || !parsed["folders"].is_array()) return out;
  for (const auto& folder : parsed["folders"])
    if (folder.is_string()) out.insert(folder.get<std::string>());
  return out;
}

std::expected<void, std::error_code> write_list(const fs::path& list, const std::set<std::string>& folders) {
  if (auto made = store::create_private_folder(list.parent_path()); !made)
    return std::unexpected(made.error());
  nlohmann::json record = {{"folders", nlohmann::json::array()}};
  for (const auto& f : folders) record["folders"].push_back(f);
  return store::atomic_replace(list,
                               record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool is_scratch_name(std::string_view name) {
  return name.starts_with(safe_fs::platform::kScratchPrefix) &&
         store::is_uuid_v7_text(name.substr(safe_fs::platform::kScratchPrefix.size()));
}

}  // namespace

void record_into(const fs::path& list) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  r.list = list;
  r.folders = read_list(list);
}

void stop_recording() {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  r.list.reset();
  r.folders.clear();
}

void note(const Directory& folder) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  if (!r.list) return;
  // The folder as the kernel names it now, links resolved.
  std::error_code ec;
  const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec).string();
  if (ec || path.empty() || path.front() != '/' || r.folders.contains(path)) return;
  if (r.folders.size() >= kMaxFolders) {
    if (!r.full_logged) logging::log_warn("Files scratch folder list is full; later folders are not listed");
    r.full_logged = true;
    return;
  }
  r.folders.insert(path);
  if (auto written = write_list(*r.list, r.folders); !written) {
    logging::log_warn("Files scratch folder list could not be written: " + written.error().message());
  }
}

std::size_t remove_abandoned_scratch(const Directory& folder, store::StartTime started) {
  auto names = folder.raw_names();
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!is_scratch_name(name) ||
        !store::abandoned_entry(folder.fd(), name, store::EntryKind::Folder, started))
      continue;
    if (folder.remove_tree(name)) ++removed;
  }
  return removed;
}

std::size_t sweep(const fs::path& list, store::StartTime started) {
  const auto folders = read_list(list);
  std::size_t removed = 0;
  for (const auto& path : folders) {
    if (auto folder = Directory::open_absolute(path)) removed += remove_abandoned_scratch(*folder, started);
  }
  if (!folders.empty()) (void)write_list(list, {});
  return removed;
}

}  // namespace virelant::files::scratch_places
