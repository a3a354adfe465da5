// The file service against the system's tools, for bench/files_compare.sh:
//
//   files_bench list HOME RUNS          lists HOME/Documents/big RUNS times
//   files_bench copy HOME               copies HOME/Documents/src into HOME/Documents/dst
//
// Each prints the wall time in milliseconds (list: the mean of the runs),
// so the script can set it beside `ls -l --sort=none` and `cp -r` + `sync`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: files_bench list HOME RUNS | files_bench copy HOME\n");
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
  return 2;
}
