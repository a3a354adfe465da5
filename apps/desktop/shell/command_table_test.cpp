// The command table the panel is written against: every name it calls, on
// the thread it runs on, with the arguments it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "apps/desktop/shell/desktop_commands.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"
#include "platform/login_items/fake_login_items.hpp"

namespace virelant::desktop_shell {
namespace {

// One row of the expected table. The views point at string literals in table(), so they stay valid
// for the whole program.
struct Row {
  std::string_view name;
  Thread thread;
  // Parameter names with their types, in the order the command declares them; the test compares
  // them by index, so order matters.
  std::vector<std::pair<std::string_view, ArgType>> params;
};

constexpr auto M = Thread::Main;
constexpr auto T = Thread::Task;
constexpr auto kText = ArgType::Text;

// The rows are built on the first call and shared by reference after that. Commands on the main
// thread are marked M, those run as tasks T, and an empty list means the command takes no
// arguments.
const std::vector<Row>& table() {
  static const std::vector<Row> rows{
      {"get_config", T, {}},
      {"set_config", T, {{"cfg", ArgType::Object}}},
      {"start_server", T, {}},
      {"stop_server", T, {}},
      {"open_viewer", T, {}},
      {"set_access_mode", T, {{"mode", kText}}},
      {"set_persistence", T, {{"enabled", ArgType::Boolean}, {"consent", ArgType::Boolean}}},
      {"get_persistence_status", T, {}},
      {"open_background_persistence_settings", T, {}},
      {"get_server_status", T, {}},
      {"refresh_pairing_code", T, {}},
      {"ensure_agent_for_direct_access", T, {}},
      {"get_diagnostics", T, {}},
      {"refresh_diagnostics", T, {}},
      {"copy_diagnostics_summary", T, {}},
      {"open_screen_recording_settings", T, {}},
      {"open_accessibility_settings", T, {}},
      {"get_build_identity", M, {}},
      {"get_latest_release", T, {}},
      {"open_portal_computers", M, {}},
      {"open_portal_download", M, {}},
      {"open_portal_whats_new", M, {}},
      {"register_reboot_helper", M, {{"consent", ArgType::Boolean}}},
      {"unregister_reboot_helper", M, {}},
      {"get_reboot_helper_status", M, {}},
      {"open_reboot_helper_settings", M, {}},
      {"get_download_permissions", T, {}},
      {"approve_download_folder", T, {{"requestId", ArgType::TextOrNull}}},
      {"deny_download_folder_request", T, {{"requestId", kText}}},
      {"revoke_download_folder", T, {{"id", kText}}},
      {"start_desktop_login", T, {{"email", kText}}},
      {"poll_desktop_login", T, {}},
      {"complete_desktop_login", T, {}},
      {"reset_desktop_login", T, {}},
      {"restore_desktop_session", T, {}},
      {"logout_desktop_session", T, {}},
      {"revalidate_desktop_session", T, {}},
      {"get_direct_access_status", T, {}},
      {"enable_direct_access", T, {}},
      {"disable_direct_access", T, {}},
      {"verify_direct_access_endpoint", T, {{"endpoint", kText}}},
      {"rotate_direct_access_connection_package", T, {}},
      {"reconcile_direct_access_connection_package", T, {}},
      {"start_trusted_validator_enrollment", T, {}},
      {"get_trusted_validator_enrollment_status", T, {{"enrollmentId", kText}}},
      {"confirm_trusted_validator_enrollment", T, {{"enrollmentId", kText}}},
      {"cancel_trusted_validator_enrollment", T, {{"enrollmentId", kText}}},
      {"start_validator_replacement", T, {}},
      {"start_validator_removal", T, {}},
      {"get_validator_lifecycle_status", T, {{"lifecycleRequestId", kText}}},
      {"cancel_validator_lifecycle", T, {{"lifecycleRequestId", kText}}},
      {"start_replacement_validator_enrollment", T, {{"lifecycleRequestId", kText}}},
      {"cancel_replacement_validator_enrollment",
       T,
       {{"enrollmentId", kText}, {"lifecycleRequestId", kText}}},
      {"commit_replacement_enrollment", T, {{"enrollmentId", kText}, {"lifecycleRequestId", kText}}},
  };
  return rows;
}

// Binds the real command set with fakes behind it, then compares in both directions: the loop
// finds commands that are missing or bound differently, and the sorted name lists at the end find
// extra ones. No command body is run.
TEST(CommandTable, TheDesktopBindsExactlyTheFiftyFourCommands) {
  // The context is never run; the dispatcher only needs its executor to be constructed.
  boost::asio::io_context io;
  // Declared before the state built from its services, so that it is destroyed after it.
  supervision::testing::FakeWorld world;
  supervision::ServerProcessState state(world.services());
  desktop_login::DesktopLoginState login;
  CommandDispatcher dispatcher(io.get_executor());
  add_desktop_commands(dispatcher, state, login, std::make_shared<platform::login_items::FakeLoginItems>(),
                       "development", std::make_shared<FolderChooserSlot>());

  // A fixed count, so that adding or dropping a row has to be a deliberate change here as well.
  ASSERT_EQ(table().size(), 54U);
  std::vector<std::string> expected;
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    expected.emplace_back(row.name);
    const Command* command = dispatcher.find(row.name);
    // Fatal for the test, because the lines below dereference the pointer.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->thread, row.thread);
    // Also fatal: the loop indexes both lists by the row's size, and a shorter command list would
    // be read past its end.
    ASSERT_EQ(command->params.size(), row.params.size());
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      EXPECT_EQ(command->params[i].name, row.params[i].first);
      EXPECT_EQ(command->params[i].type, row.params[i].second);
      // Holds for the nullable requestId too: its type allows null, but the parameter is still
      // declared as required.
      EXPECT_TRUE(command->params[i].required);
    }
    // A body matching its thread, so dispatch never calls an empty function.
    EXPECT_EQ(static_cast<bool>(command->main_body), row.thread == Thread::Main);
    // Together with the check above, exactly one of the two bodies is set for each row.
    EXPECT_EQ(static_cast<bool>(command->task_body), row.thread == Thread::Task);
  }
  // The rows stand in the order of their subjects while the comparison is element by element, so
  // the expected names are sorted first. A command bound without a row makes the lists differ
  // here, which the lookups above could not show.
  std::ranges::sort(expected);
  EXPECT_EQ(dispatcher.names(), expected);
}

}  // namespace
}  // namespace virelant::desktop_shell
