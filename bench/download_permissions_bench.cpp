// get_download_permissions as the control panel polls it, through the
// command dispatcher: the Target identity, the store's shared lock, the
// permission file (a pending request and a full set of grants), the older
// selection file and the built-in folder's look-up. Target in README.md.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "apps/desktop/shell/download_folders.hpp"

namespace {

namespace fs = std::filesystem;
namespace dp = virelant::download_permissions;
using virelant::desktop_shell::CommandDispatcher;
using virelant::desktop_shell::CommandResult;

// A home of its own, with the agent's identity file and a realistic store.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/virelant-dlperm-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("VIRELANT_TARGET_ID_FILE");
    ::unsetenv("VIRELANT_DOWNLOAD_DIR");
    const fs::path config = dir_ / "Library/Application Support/Virelant";
    fs::create_directories(config);
    fs::create_directories(dir_ / "Virelant/downloads");
    const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    std::ofstream(config / "target-identity.json") << R"({"version":1,"target_id":")" + id + "\"}";
    ::chmod((config / "target-identity.json").c_str(), 0600);

    dp::Permissions record;
    for (std::size_t i = 0; i < dp::kMaxGrants; ++i) {
      // Appended, not "f" + to_string(i): g++ 12 at -O2 warns (-Wrestrict) on that.
      std::string folder = "f";
      folder += std::to_string(i);
      record.grants.push_back(dp::Grant{virelant::base::new_uuid_v7(), {"Shared", std::move(folder)}, {}});
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    record.replacement = dp::AccessRequest{
        virelant::base::new_uuid_v7(),
        dp::RequestTarget{dp::Location::Documents},
        dp::RequestState::Pending,
        {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()), 0}};
    const auto store = dp::PermissionStore::for_source(config / ("download-source-" + id + ".json"));
    if (auto lock = store.lock(dp::LockKind::Exclusive); lock) (void)store.write(record);
  }
  ~Home() { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};

void BM_GetDownloadPermissions(benchmark::State& state) {
  Home home;
  boost::asio::io_context io;
  CommandDispatcher dispatcher(io.get_executor());
  virelant::desktop_shell::download_folders::add_download_folder_commands(
      dispatcher, std::make_shared<virelant::desktop_shell::FolderChooserSlot>());
  for (auto _ : state) {
    std::optional<CommandResult> answer;
    dispatcher.dispatch("get_download_permissions", nlohmann::json::object(),
                        [&answer](CommandResult r) { answer = std::move(r); });
    io.restart();
    io.run();
    if (!answer || !*answer || (**answer)["pending"].is_null()) {
      state.SkipWithError("get_download_permissions did not answer the pending request");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GetDownloadPermissions)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
