// The file service against the system's tools, for bench/files_compare.sh:
//
//   files_bench list HOME RUNS          lists HOME/Documents/big RUNS times
//   files_bench copy HOME               copies HOME/Documents/src into HOME/Documents/dst
//   files_bench archive HOME RUNS       ZIPs of HOME/Documents/sel, RUNS times each: the
//                                       selection of all its files, then the folder
//
// list and copy print the wall time in milliseconds (list: the mean of the
// runs), so the script can set it beside `ls -l --sort=none` and `cp -r` +
// `sync`. archive prints one line per kind: the best and the mean time to
// plan and write the archive into TMPDIR, the descriptors the plan holds
// until it is written, and the most open at once while one archive is made
// (sampled in a run of its own), both above what the program holds idle.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/files/archive_download.hpp"
#include "server/files/file_service.hpp"

namespace {

using namespace virelant::files;
using Clock = std::chrono::steady_clock;

// The listing as the route answers it: entries turned into their wire form.
std::size_t list_once(const FileService& service) {
  const auto path = SafeRelativePath::create(std::vector<std::string>{"big"}).value();
  auto entries = service.list(FileRoot(FileRoot::Id::Documents), path);
  if (!entries) {
    std::fprintf(stderr, "list failed: %s\n", entries.error().display().c_str());
    std::exit(1);
  }
  nlohmann::ordered_json wire = nlohmann::ordered_json::array();
  for (const auto& e : *entries) {
    nlohmann::ordered_json one;
    one["name"] = e.name;
    one["kind"] = entry_kind_name(e.kind);
    one["size"] = e.size;
    one["modifiedAt"] = e.modified ? e.modified->secs * 1000 + e.modified->nanos / 1'000'000 : 0;
    one["selectable"] = e.selectable;
    wire.push_back(std::move(one));
  }
  return wire.dump().size();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This program's open descriptors, the one that reads them left out.
std::size_t open_descriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count - 1;
}

struct ArchiveRun {
  double ms = 0;
  std::size_t held = 0;  // by the plan, above idle
  std::size_t peak = 0;  // sampled, above idle
};

using PlanMaker = std::function<FileResult<ArchivePlan>()>;

// One archive as its route makes it: the plan, then the ZIP, dropped at once.
ArchiveRun archive_once(const PlanMaker& make, std::string_view prefix, bool sample) {
  const std::size_t idle = open_descriptors();
  std::atomic<std::size_t> peak{idle};
  std::jthread sampler;
  if (sample) {
    sampler = std::jthread([&peak](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        const std::size_t now = open_descriptors();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ArchiveRun run;
  const auto planning = Clock::now();
  auto plan = make();
  run.ms = ms_since(planning);
  if (!plan) {
    std::fprintf(stderr, "plan failed: %s\n", plan.error().display().c_str());
    std::exit(1);
  }
  if (!sample) run.held = open_descriptors() - idle;
  const auto writing = Clock::now();
  auto built = build_zip_from_plan(*plan, prefix);
  plan->clear();
  run.ms += ms_since(writing);
  if (!built) {
    std::fprintf(stderr, "archive failed: %s\n", built.error().display().c_str());
    std::exit(1);
  }
  if (sample) {
    sampler.request_stop();
    sampler.join();
    run.peak = peak > idle ? peak - idle : 0;
  }
  return run;
}

void measure_archive(const char* label, const PlanMaker& make, std::string_view prefix, int runs) {
  archive_once(make, prefix, false);  // warm
  double best = 0;
  double total = 0;
  std::size_t held = 0;
  for (int i = 0; i < runs; ++i) {
    const ArchiveRun run = archive_once(make, prefix, false);
    best = i == 0 ? run.ms : std::min(best, run.ms);
    total += run.ms;
    held = std::max(held, run.held);
  }
  const ArchiveRun sampled = archive_once(make, prefix, true);
  std::printf("%s: best %.1f ms, mean %.1f ms, held by the plan %zu, peak %zu descriptors above idle\n",
              label, best, total / runs, held, sampled.peak);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: files_bench list HOME RUNS | copy HOME | archive HOME RUNS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const FileService service(std::filesystem::path(argv[2]), RootVisibilityPolicy{});
  if (mode == "list") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
    list_once(service);  // warm
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) list_once(service);
    std::printf("%.3f\n", ms_since(start) / runs);
    return 0;
  }
  if (mode == "copy") {
    const auto src = SafeRelativePath::create(std::vector<std::string>{"src"}).value();
    const auto dst = SafeRelativePath::create(std::vector<std::string>{"dst"}).value();
    const auto start = Clock::now();
    auto copied = service.copy_entry(FileRoot(FileRoot::Id::Documents), src, dst);
    if (!copied) {
      std::fprintf(stderr, "copy failed: %s\n", copied.error().display().c_str());
      return 1;
    }
    std::printf("%.3f\n", ms_since(start));
    return 0;
  }
  if (mode == "archive") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const FileRoot documents(FileRoot::Id::Documents);
    const auto folder = SafeRelativePath::create(std::vector<std::string>{"sel"}).value();
    // "Select all" of the folder's listing, in its order.
    auto entries = service.list(documents, folder);
    if (!entries) {
      std::fprintf(stderr, "list failed: %s\n", entries.error().display().c_str());
      return 1;
    }
    std::vector<SafeRelativePath> paths;
    for (const auto& e : *entries)
      paths.push_back(SafeRelativePath::create(std::vector<std::string>{"sel", e.name}).value());
    std::printf("%zu files\n", paths.size());
    measure_archive(
        "selection", [&] { return service.build_selection_plan(documents, paths); }, kSelectionArchivePrefix,
        runs);
    measure_archive(
        "folder", [&] { return service.build_archive_plan(documents, folder); }, kFolderArchivePrefix, runs);
    return 0;
  }
  return 2;
}
