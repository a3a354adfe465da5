/*
 * Checks the reply mapping as a table, then runs SystemRebootHelper against a thread that listens
 * on a real Unix socket and plays back scripted replies. Each call that connects uses up one
 * script entry, so the order of calls in a test must match the order of the replies. Calls that
 * expect success need the test process to run as root, because call_helper insists on a root-owned
 * file and the fake one belongs to whoever runs the test.
 */
#include "server/device/reboot_helper.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/files.hpp"

namespace virelant::device::reboot {
namespace {

using namespace std::chrono_literals;

TEST(RebootHelperReplies, MapToOutcomes) {
  const struct {
    std::uint32_t reply;
    HelperResult status;
    HelperResult restart;
  } cases[] = {
      {0, {}, std::unexpected(HelperError::RequestFailed)},
      {1, std::unexpected(HelperError::RequestFailed), {}},
      {2, std::unexpected(HelperError::NotReady), std::unexpected(HelperError::NotReady)},
      {3, std::unexpected(HelperError::ApprovalRequired), std::unexpected(HelperError::ApprovalRequired)},
      {4, std::unexpected(HelperError::Unavailable), std::unexpected(HelperError::Unavailable)},
      {5, std::unexpected(HelperError::PermissionDenied), std::unexpected(HelperError::PermissionDenied)},
      {6, std::unexpected(HelperError::RequestFailed), std::unexpected(HelperError::RequestFailed)},
      {0xFFFF'FFFFu, std::unexpected(HelperError::RequestFailed),
       std::unexpected(HelperError::RequestFailed)},
  };
  // Replies 0 and 1 swap their meaning between the two mappers; the other rows give the same
  // result in both.
  for (const auto& c : cases) {
    EXPECT_EQ(map_status_reply(c.reply), c.status) << c.reply;
    EXPECT_EQ(map_restart_reply(c.reply), c.restart) << c.reply;
  }
}

// A stand-in helper: a root-owned helper file and a socket in a root-only
// folder, answering each connection with the next scripted reply.
class ScriptedHelper {
 public:
  explicit ScriptedHelper(std::vector<std::string> replies) {
    EXPECT_TRUE(testkit::write_file(dir_ / "virelant-reboot-helper", "#!/bin/true\n"));
    ::chmod((dir_ / "virelant-reboot-helper").c_str(), 0755);
    location_ = {dir_ / "virelant-reboot-helper", dir_ / "helper.sock"};
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address supplies the terminating null, provided the path is shorter
    // than sun_path.
    std::memcpy(address.sun_path, location_.socket_path.c_str(), location_.socket_path.native().size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    // The socket is already listening when the thread starts, so a client may connect before
    // accept is reached; the connection waits in the backlog.
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const auto& reply : replies) {
        const int conn = ::accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, which ends a thread that still
        // has script entries left.
        if (conn < 0) return;
        // Zeroed and longer than either request ("restart" and its newline are 8 bytes), so the
        // received bytes read back as a terminated string.
        char buffer[32] = {};
        (void)!::recv(conn, buffer, sizeof buffer, 0);
        requests_.emplace_back(buffer);
        if (reply.empty()) {
          std::this_thread::sleep_for(2500ms);  // never answers within the limit
        } else {
          (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
      }
    });
  }
  ~ScriptedHelper() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept; without it, join would hang
    // when fewer calls were made than scripted. The descriptor is closed after the join, when the
    // thread no longer uses it.
    thread_.join();
    ::close(listener_);
  }
  const HelperLocation& location() const { return location_; }
  std::vector<std::string> requests() { return requests_; }
  const testkit::TempDir& dir() const { return dir_; }

 private:
  testkit::TempDir dir_{"virelant-reboot-helper"};
  HelperLocation location_;
  int listener_ = -1;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(SystemRebootHelperTest, SpeaksOneLinePerCallAndKeepsTheLow32Bits) {
  ScriptedHelper helper({"0\n", "1\n", "5\n", "6\n", "-1\n", "4294967297\n"});
  SystemRebootHelper client(helper.location());
  EXPECT_EQ(client.status(), HelperResult{});
  EXPECT_EQ(client.restart_machine(), HelperResult{});
  EXPECT_EQ(client.status(), std::unexpected(HelperError::PermissionDenied));
  EXPECT_EQ(client.restart_machine(), std::unexpected(HelperError::RequestFailed));
  EXPECT_EQ(client.status(), std::unexpected(HelperError::RequestFailed));  // negative
  // Called directly because the raw number is what is checked; through restart_machine this reply
  // would just read as success.
  EXPECT_EQ(call_helper(helper.location(), true), 1u);                      // 2^32 + 1
}

TEST(SystemRebootHelperTest, UnavailableWithoutATrustworthyHelperFileOrAnAnswer) {
  // Two replies are enough for four calls: the missing file and the 0757 mode are refused before
  // connecting, so the "0" is still unused when the mode is back at 0755.
  ScriptedHelper helper({"0\n", ""});
  SystemRebootHelper absent({helper.dir() / "missing-helper", helper.location().socket_path});
  EXPECT_EQ(absent.status(), std::unexpected(HelperError::Unavailable));
  // A helper file others could replace.
  ::chmod(helper.location().helper_file.c_str(), 0757);
  EXPECT_EQ(SystemRebootHelper(helper.location()).status(), std::unexpected(HelperError::Unavailable));
  ::chmod(helper.location().helper_file.c_str(), 0755);
  EXPECT_EQ(SystemRebootHelper(helper.location()).status(), HelperResult{});

  // Accepted but never answered: about 2 seconds, then unavailable.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SystemRebootHelper(helper.location()).restart_machine(),
            std::unexpected(HelperError::Unavailable));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  // The bound lies below the 2.5 seconds the fake helper sleeps, so the client's own limit ended
  // the wait and not the closed connection.
  EXPECT_LT(took, 2400ms);
  EXPECT_EQ(helper.requests(), (std::vector<std::string>{"status\n", "restart\n"}));
}

TEST(SystemRebootHelperTest, DefaultLocationIsBesideOurOwnExecutable) {
  const auto location = default_helper_location();
  EXPECT_EQ(location.helper_file,
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "virelant-reboot-helper");
  EXPECT_FALSE(location.socket_path.empty());
}

}  // namespace
}  // namespace virelant::device::reboot
