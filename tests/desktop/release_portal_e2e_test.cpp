// End-to-end tests of the release check and the portal pages: `virelant-desktop
// --headless` as a created user in a network namespace, the scripted account
// service there on https://127.0.0.1:19827/ behind the test authority, and a
// recording xdg-open first on PATH.
#include <fstream>
#include <sstream>

#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/mock_account_service.hpp"
#include "tests/support/wait.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

[[maybe_unused]] const bool kReleaseTrustsTestCa = (install_test_ca_environment(), true);

using testkit::account_fixtures::kReleasesLatest;
using testkit::account_fixtures::release_body;

constexpr std::uint16_t kServicePort = 19827;
constexpr std::size_t kReleaseBody = 1024;

// Children of `pid` that ended and were never reaped.
std::vector<int> zombie_children(int pid) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    char state = 0;
    int parent = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) std::istringstream(line.substr(6)) >> state;
      if (line.starts_with("PPid:")) std::istringstream(line.substr(5)) >> parent;
    }
    if (parent == pid && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class ReleaseAndPortal : public DesktopAsUser {
 protected:
  void SetUp() override {
    DesktopAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_service(false);
  }

  // The service on port 19827, in place of the one before.
  void start_service(bool plain_http) {
    mock_.reset();
    auto started = MockAccountService::start(ns_->name(), kServicePort, plain_http);
    ASSERT_TRUE(started) << started.error();
    mock_.emplace(std::move(*started));
  }

  fs::path bin() const { return user_->home() / "bin"; }
  fs::path calls() const { return user_->home() / "xdg-open.calls"; }

  // xdg-open that records its argument count and arguments, one call a
  // line, and fails as one without a browser would.
  void install_recording_opener() {
    as_user(
        "mkdir -p \"$1\" && printf '%s\\n' '#!/bin/sh' "
        "'printf \"%s\" \"$#\" >> \"$HOME/xdg-open.calls\"' "
        "'for a in \"$@\"; do printf \" %s\" \"$a\" >> \"$HOME/xdg-open.calls\"; done' "
        "'echo >> \"$HOME/xdg-open.calls\"' 'exit 3' > \"$1/xdg-open\" && chmod 755 \"$1/xdg-open\"",
        {bin().string()});
  }

  Desktop start(const std::string& path) {
    EXPECT_EQ(mock_->origin(), "https://127.0.0.1:19827/");
    return start_desktop(desktop(), {{"VIRELANT_ACCOUNT_ORIGIN", mock_->origin()}, {"PATH", path}});
  }

  // Whole lines only: the recorder writes each line in pieces, and a read
  // between two of them must not count the start of a line as a call.
  std::vector<std::string> recorded() const {
    const std::string text = read_file(calls()).value_or("");
    std::vector<std::string> out;
    for (std::size_t from = 0, end = 0; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
      out.push_back(text.substr(from, end - from));
    return out;
  }

  std::optional<MockAccountService> mock_;
};

TEST_F(ReleaseAndPortal, LatestReleaseIsStrictAboutSizeRedirectsVersionAndChannel) {
  // 1,024 bytes with a key the check does not know.
  std::string full = release_body("staging", "1.2.3-rc.1+b5");
  full.pop_back();
  full += R"(,"notes":")";
  full += std::string(kReleaseBody - full.size() - 2, 'n') + "\"}";
  ASSERT_EQ(full.size(), kReleaseBody);
  std::string over = release_body("production", "1.2.3");
  over.resize(kReleaseBody + 1, ' ');
  const std::string long_version = "1.2.3-" + std::string(123, 'a');
  ASSERT_EQ(long_version.size(), 129u);

  struct Case {
    std::string what;
    MockAnswer answer;
    std::string expected;  // the whole answer, compact
  };
  MockAnswer chunked{200, over};
  chunked.chunked = 100;
  MockAnswer redirect{302, release_body("production", "9.9.9")};
  redirect.headers = {{"Location", "https://127.0.0.1:19827/elsewhere"}};
  const std::string unavailable = R"({"err":"unavailable"})";
  const std::vector<Case> cases = {
      {"1,024 bytes, extra key", {200, full}, R"({"ok":{"channel":"staging","version":"1.2.3-rc.1+b5"}})"},
      {"1,025 chunked bytes", chunked, unavailable},
      {"302", redirect, unavailable},
      {"v1.2.3", {200, release_body("production", "v1.2.3")}, unavailable},
      {"1.2", {200, release_body("production", "1.2")}, unavailable},
      {"129-byte version", {200, release_body("production", long_version)}, unavailable},
      {"channel beta", {200, release_body("beta", "1.2.3")}, unavailable},
      {"500", {500, release_body("production", "1.2.3")}, unavailable},
  };
  std::vector<MockAnswer> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  mock_->script(kReleasesLatest, answers);
  mock_->set_default("/elsewhere", {200, release_body("production", "9.9.9")});

  Desktop d = start("/usr/local/bin:/usr/bin:/bin");
  for (const auto& c : cases) {
    ordered answer = d.call("get_latest_release");
    answer.erase("id");
    EXPECT_EQ(answer.dump(), c.expected) << c.what;
  }
  EXPECT_EQ(mock_->requests(kReleasesLatest).size(), cases.size());
  EXPECT_TRUE(mock_->requests("/elsewhere").empty()) << "the redirect was followed";
  for (const auto& r : mock_->requests(kReleasesLatest)) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(ReleaseAndPortal, WithoutAConfiguredOriginADevelopmentBuildAsksTheLocalServiceOverPlainHttp) {
  start_service(true);
  mock_->set_default(kReleasesLatest, {200, release_body("production", "2.0.0")});
  Desktop d = start_desktop();
  EXPECT_EQ(d.ok("get_latest_release").dump(), R"({"channel":"production","version":"2.0.0"})");
  EXPECT_EQ(mock_->requests(kReleasesLatest).size(), 1u);
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(ReleaseAndPortal, EachPortalCommandOpensItsPageOnOneOriginAndLeavesNoZombie) {
  install_recording_opener();
  // Only the recorder: without it no xdg-open is found.
  Desktop d = start(bin().string());
  const int desktop_pid = d.process().pid();
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"open_portal_computers", "dashboard"},
      {"open_portal_download", "/download"},
      {"open_portal_whats_new", "/whats-new"},
  };
  std::optional<std::string> origin;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& [command, suffix] = pages[i];
    // The opener's failure is not looked at.
    const ordered answer = d.call(command);
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << command << ": " << answer.dump();
    ASSERT_TRUE(wait_until([&] { return recorded().size() == i + 1; }, 10s)) << command;
    const std::string line = recorded()[i];
    ASSERT_TRUE(line.starts_with("1 https://")) << line;
    ASSERT_TRUE(line.ends_with(suffix)) << line;
    const std::string url = line.substr(2);
    // Directly under the origin: scheme, authority, "/" and the page.
    const std::string page_origin = url.substr(0, url.find('/', std::string_view("https://").size()) + 1);
    const std::string_view page = std::string_view(suffix).substr(suffix.starts_with('/') ? 1 : 0);
    EXPECT_EQ(url, page_origin + std::string(page));
    if (!origin) origin = page_origin;
    EXPECT_EQ(page_origin, *origin) << url;
  }
  // The recorder has written its line; a child never reaped would show by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(zombie_children(desktop_pid).empty());

  // No opener on PATH any more.
  as_user("rm -f \"$1/xdg-open\"", {bin().string()});
  EXPECT_EQ(d.err("open_portal_download"), "Could not open Portal");
  EXPECT_EQ(recorded().size(), pages.size());
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID
