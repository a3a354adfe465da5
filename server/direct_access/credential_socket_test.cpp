// The credential socket over a real Unix socket in a temporary folder: the
// six operations, the limits, the peer check and the socket path's rules.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "server/core/app_state.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/credential_socket.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/store_file.hpp"
#include "server/direct_access/test_services.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/unix_socket.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::direct_access::credential {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace direct_access;

// Serves both as the uid and gid a forked child drops to and as the foreign owner of a socket.
// Both uses run only when the test is root, so it differs from the agent's effective user there.
constexpr uid_t kOtherUser = 65534;

int connect_to(const fs::path& path) { return testkit::connect_unix(path); }

// An empty text means the server closed the connection without a byte, which the silent-client
// test tells apart from an answer.
std::optional<std::string> read_answer(int fd, std::chrono::milliseconds limit = 3s) {
  return testkit::read_until_closed(fd, limit);
}

// One exchange as the desktop makes it: request, end of sending, answer.
std::optional<std::string> send_request(const fs::path& path, std::string_view request) {
  // The write's result is ignored because a short or failed write shows up as a wrong answer.
  // Shutting down the sending side marks the end of the request while the reading side stays open
  // for the reply.
  const int fd = connect_to(path);
  if (fd < 0) return std::nullopt;
  (void)!::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  auto answer = read_answer(fd);
  ::close(fd);
  return answer;
}

// The JSON is joined without escaping, so neither argument may hold a quote or backslash. No
// lifecycle leaves the key out, while "" sends it as empty text; the replacement enrollment checks
// use both.
std::string ask(const fs::path& path, std::string_view operation, std::optional<std::string> lifecycle = {}) {
  std::string request = R"({"operation":")" + std::string(operation) + "\"";
  if (lifecycle) request += R"(,"lifecycle_request_id":")" + *lifecycle + "\"";
  return send_request(path, request + "}").value_or("<no answer>");
}

// Rebuilds the refusal byte for byte, so comparing against it also fixes the key order and the
// absence of extra keys. Messages are not escaped here and must not contain quotes.
std::string error_text(const CredentialError& e) {
  return R"({"status":"error","code":")" + std::string(e.code) + R"(","message":")" + std::string(e.message) +
         "\"}";
}

// The failure's text, or "" for success.
template <class T>
std::string failure(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// The length must match exactly, not just as a minimum. The cast to unsigned char matters because
// std::isalnum is undefined for negative char values.
bool url_safe(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

bool digits(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Parsing without exceptions turns bad text such as "<no answer>" into a discarded value. That is
// not an object, so enrollment_started_form returns false for it.
nlohmann::json json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// Keys in order, the link on the endpoint's origin, a 22-character id, 300 s.
bool enrollment_started_form(const nlohmann::json& answer) {
  // The object check comes first because value() throws on anything else. Exactly four members
  // means an added field fails the form too.
  if (!answer.is_object() || answer.size() != 4 || answer.value("status", "") != "enrollment_started")
    return false;
  const std::string url = answer.value("enrollment_url", "");
  const std::string prefix = "https://remote.example/validator/enroll/";
  // The prefix test must come before substr, which throws when the URL is shorter than the prefix.
  return url.starts_with(prefix) && url_safe(url.substr(prefix.size()), 43) &&
         url_safe(answer.value("enrollment_id", ""), 22) && answer.value("expires_in", 0) == 300 &&
         answer.dump() == nlohmann::json({{"status", "enrollment_started"},
                                          {"enrollment_url", url},
                                          {"enrollment_id", answer["enrollment_id"]},
                                          {"expires_in", 300}})
                              .dump();
}

// Gives each test its own folder, state and services. The server runs in a second thread on the
// same objects, so a test can send an operation through the socket and then check its effect
// directly in services or state.
class CredentialSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services = test_services::services_in(dir.path());
    // Both members point at the one object the fixture keeps, so what an operation changes is
    // visible through services.
    state->direct_access = services;
    state->direct_access_services = services;
    state->target_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  }
  // A test that never served, or has already joined the thread itself, leaves it not joinable and
  // nothing happens here. The stop request must precede the join, since run() serves until it is
  // stopped.
  void TearDown() override {
    if (server_thread.joinable()) {
      server_thread.request_stop();
      server_thread.join();
    }
  }

  // Binding happens in the caller's thread, so the socket is already listening when this returns
  // and a client may connect before run() reaches its first accept. A failed assertion leaves only
  // this helper, not the calling test.
  void serve(ServerOptions options = {}) {
    auto bound = CredentialServer::bind(dir.path(), state, std::move(options));
    ASSERT_TRUE(bound) << bound.error();
    // The server can be moved into place but not assigned. The thread's lambda holds a second
    // reference, so a test that wants the server gone must join the thread before resetting this
    // pointer.
    server = std::make_shared<CredentialServer>(std::move(*bound));
    server_thread = std::jthread([s = server](std::stop_token stop) { s->run(stop); });
  }
  fs::path socket_path() const { return dir / std::string(kSocketFile); }

  void store_verified() {
    ASSERT_TRUE(store_verified_inactive_initial(*services->config, test_services::verified_endpoint()));
  }

  // Declared first and therefore destroyed last, so the folder outlasts the services and the
  // server that use it.
  testkit::TempDir dir = testkit::temp_dir("virelant-credential");
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<DirectAccessServices> services;
  std::shared_ptr<CredentialServer> server;
  std::jthread server_thread;
};

TEST_F(CredentialSocketTest, ASameUserClientEnrollsActivatesRegeneratesAndRotates) {
  serve();
  const auto path = socket_path();
  // With nothing stored yet, each operation is refused with a code of its own. The same three
  // calls succeed later in this test, once their conditions are met.
  EXPECT_EQ(ask(path, "regenerate_pairing_code"),
            error_text({"pairing_not_required", "Pairing is not required for the current Agent lifecycle."}));
  EXPECT_EQ(ask(path, "rotate_connection_package"),
            error_text({"rotation_unavailable",
                        "Direct Access connection-package rotation is not currently available."}));
  EXPECT_EQ(ask(path, "start_validator_enrollment"),
            error_text({"enrollment_unavailable", "Validator enrollment is not currently available."}));
  // The stored endpoint is what lets enrollment start. Activation gets one step further as well,
  // and now fails for want of a validator.
  store_verified();
  EXPECT_EQ(ask(path, "activate_direct_access"),
            error_text({"validator_required", "Set up a Trusted Validator before enabling Direct Access."}));

  // A first enrollment: started, recovered while unclaimed, started again.
  auto started = json(ask(path, "start_validator_enrollment"));
  EXPECT_TRUE(enrollment_started_form(started)) << started;
  EXPECT_EQ(ask(path, "cancel_unclaimed_validator_enrollment"), R"({"status":"enrollment_start_recovered"})");
  started = json(ask(path, "start_validator_enrollment"));
  ASSERT_TRUE(enrollment_started_form(started)) << started;
  const std::string url = started["enrollment_url"];
  const std::string enrollment_id = started["enrollment_id"];
  testkit::ValidatorSimulator device;
  // The bootstrap secret is whatever follows the last slash of the enrollment URL, the 43
  // characters checked by enrollment_started_form.
  auto claim = services->enrollment->consume_bootstrap(url.substr(url.rfind('/') + 1));
  ASSERT_TRUE(claim);
  // Once the browser has handed in its key the start can no longer be undone.
  ASSERT_TRUE(services->enrollment->submit_candidate(claim->token.view(), device.public_key(), std::nullopt));
  EXPECT_EQ(
      ask(path, "cancel_unclaimed_validator_enrollment"),
      error_text({"enrollment_claimed", "Validator enrollment can no longer be recovered automatically."}));
  // Confirming the enrollment removes the validator_required refusal seen above, so the activation
  // that follows can succeed.
  ASSERT_TRUE(confirm_validator_enrollment(*services, enrollment_id));

  // Activation hands out the entrance link once.
  const auto activated = ask(path, "activate_direct_access");
  const std::string link_head =
      R"({"status":"direct_access_activated","secure_link":"https://remote.example/c/)";
  ASSERT_TRUE(activated.starts_with(link_head) && activated.ends_with("\"}")) << activated;
  // The 2 drops the closing quote and brace. The assertion above guarantees both ends, so the
  // subtraction cannot wrap around.
  const std::string first_secret =
      activated.substr(link_head.size(), activated.size() - link_head.size() - 2);
  EXPECT_TRUE(url_safe(first_secret, 43)) << first_secret;
  EXPECT_TRUE(services->access->entrance.verify_secret(first_secret));
  // The second activation succeeds but carries no link, so the first answer is the only one of the
  // two that holds the secret.
  EXPECT_EQ(ask(path, "activate_direct_access"), R"({"status":"direct_access_already_active"})");

  // Direct Access now needs a pairing code.
  const auto regenerated = ask(path, "regenerate_pairing_code");
  const std::string code = json(regenerated).value("pairing_code", "");
  // The raw answer is compared with a text rebuilt around the parsed code, which would expose an
  // extra key or a different order.
  EXPECT_EQ(regenerated, R"({"status":"pairing_regenerated","pairing_code":")" + code + "\"}");
  EXPECT_TRUE(digits(code, 6)) << regenerated;
  EXPECT_EQ(state->pairing.state.code, code);

  // Rotation: a new link and a new code; the old link, its cookies and the
  // generation are gone.
  const auto cookie = services->access->authorizations.issue();
  // The cookie and the generation are taken before the rotation, so that the checks after it have
  // an old value to compare with.
  ASSERT_TRUE(cookie);
  const auto generation = da_generation_string(*services->config);
  const auto rotated = json(ask(path, "rotate_connection_package"));
  ASSERT_EQ(rotated.value("status", ""), "connection_package_rotated") << rotated;
  const std::string link = rotated["secure_link"];
  const std::string new_code = rotated["pairing_code"];
  EXPECT_EQ(rotated.dump(),
            nlohmann::json(
                {{"status", "connection_package_rotated"}, {"secure_link", link}, {"pairing_code", new_code}})
                .dump());
  ASSERT_TRUE(link.starts_with("https://remote.example/c/")) << link;
  const std::string new_secret = link.substr(std::string_view("https://remote.example/c/").size());
  EXPECT_FALSE(services->access->entrance.verify_secret(first_secret));
  EXPECT_TRUE(services->access->entrance.verify_secret(new_secret));
  EXPECT_TRUE(digits(new_code, 6));
  EXPECT_NE(new_code, code);
  EXPECT_EQ(state->pairing.state.code, new_code);
  EXPECT_FALSE(services->access->authorizations.lookup(*cookie, unix_now_secs()));
  EXPECT_NE(da_generation_string(*services->config), generation);

  // Replacement enrollments need an approved lifecycle request.
  const auto required = error_text(
      {"lifecycle_request_required", "A lifecycle request ID is required for replacement enrollment."});
  // A missing ID and an empty one get the same refusal. A non-empty ID that was not approved
  // passes that check and fails with a different code.
  EXPECT_EQ(ask(path, "start_replacement_validator_enrollment"), required);
  EXPECT_EQ(ask(path, "start_replacement_validator_enrollment", ""), required);
  EXPECT_EQ(ask(path, "start_replacement_validator_enrollment", "not-approved"),
            error_text({"replacement_enrollment_unavailable",
                        "Replacement enrollment is not currently available. The lifecycle request may not be "
                        "approved."}));
}

TEST_F(CredentialSocketTest, RequestSizeAndShape) {
  // Pairing is required by this flag alone, so the code can be regenerated without the enrollment
  // and activation of the first test.
  state->mode_requires_pairing = true;
  serve();
  const auto path = socket_path();
  std::string exact = R"({"operation":"regenerate_pairing_code"})";
  // The request is 39 bytes, and 217 trailing spaces bring it to the limit of 256. JSON allows the
  // spaces, so with one more, 257 bytes, only the size can be the reason for the refusal.
  exact.resize(kMaxRequestBytes, ' ');
  EXPECT_EQ(json(send_request(path, exact).value_or(""))["status"], "pairing_regenerated");
  EXPECT_EQ(send_request(path, exact + " "), error_text(kRequestTooLarge));
  // This is the beginning of an allowed name, which shows that operations are matched whole.
  EXPECT_EQ(ask(path, "activate"), error_text(kUnknownOperation));
  EXPECT_EQ(send_request(path, R"({"operation":"regenerate_pairing_code","extra":1})"),
            error_text(kInvalidRequest));
  // A null lifecycle ID is accepted, as the last request here shows, so the missing operation is
  // what makes this one invalid.
  EXPECT_EQ(send_request(path, R"({"lifecycle_request_id":null})"), error_text(kInvalidRequest));
  EXPECT_EQ(send_request(path, "not json"), error_text(kInvalidRequest));
  EXPECT_EQ(json(send_request(path, R"({"operation":"regenerate_pairing_code","lifecycle_request_id":null})")
                     .value_or(""))["status"],
            "pairing_regenerated");
}

TEST_F(CredentialSocketTest, ASilentClientIsDroppedAndTheNextOneServed) {
  state->mode_requires_pairing = true;
  ServerOptions options;
  options.read_limit = 300ms;
  // Capturing starts before the server does, so the message about the dropped client cannot be
  // missed.
  logging::ScopedLogCapture logs;
  serve(options);
  // Connecting first takes the only place being served. The next client has to wait until the 300
  // ms read limit drops this one.
  const int silent = connect_to(socket_path());
  ASSERT_GE(silent, 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(json(ask(socket_path(), "regenerate_pairing_code"))["status"], "pairing_regenerated");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(read_answer(silent), "") << "dropped without an answer";
  ::close(silent);
  EXPECT_TRUE(
      logs.contains("Direct Access credential transport request failed: credential request timed out"));
  // A fresh object is checked because this test shortened the limit in its own options.
  EXPECT_EQ(ServerOptions().read_limit, 5s);
  EXPECT_EQ(ServerOptions().write_limit, 5s);
}

TEST_F(CredentialSocketTest, APeerOfAnotherUserIsRejectedBeforeItsRequestIsRead) {
  // Through the fake: the answer comes although the client never sends.
  ServerOptions fake;
  // The reported uid is one above the effective user, so it cannot match the uid the server
  // expects.
  fake.peers = platform::socket_peer::fixed_peer_reader(
      platform::socket_peer::PeerCredentials{1, ::geteuid() + 1, ::getegid()});
  serve(fake);
  const int fd = connect_to(socket_path());
  ASSERT_GE(fd, 0);
  // The 2 s wait is shorter than the server's 5 s read limit, so the refusal cannot be the result
  // of a read that timed out.
  EXPECT_EQ(read_answer(fd, 2s), error_text(kPeerRejected));
  ::close(fd);
  server_thread.request_stop();
  server_thread.join();
  server.reset();
  // Destroying the server leaves its socket file behind, so it is removed to give the second
  // serve() an empty path.
  fs::remove(socket_path());

  // The check with the fake reader has already run by now; only the part with a real second user
  // is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  // A real process of another user. The folder and the socket are private,
  // so it could not even connect; open them up as a wider mode would.
  serve();
  // Search permission on the folder lets the other user reach the socket by its path, and write
  // permission on the socket lets it connect.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
  int answer_pipe[2];
  ASSERT_EQ(::pipe(answer_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through exit codes, 2 for the change of user and 3 for the connection. It
  // leaves by _exit so that its copy of the fixture is not torn down, which would delete the
  // parent's folder.
  if (child == 0) {
    ::close(answer_pipe[0]);
    // The group has to change first, because after giving up root the process may no longer change
    // it.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(2);
    const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // Nothing sent, the sending side left open: only a check made before
    // reading can answer.
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(c, buffer, sizeof buffer)) > 0)
      (void)!::write(answer_pipe[1], buffer, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(answer_pipe[1]);
  // The parent's own write end must be closed before this, or the pipe would stay open after the
  // child exits and the read would run to its limit.
  const auto answer = read_answer(answer_pipe[0], 4s);
  ::close(answer_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answer, error_text(kPeerRejected));
}

TEST_F(CredentialSocketTest, TheSocketPathIsPreparedOnlyForOurOwnSockets) {
  // The socket never exists wider than 0600, whatever the umask.
  const mode_t old_mask = ::umask(0);
  // The mask belongs to the whole process, so it is cleared only around serve(), which has
  // finished binding when it returns.
  serve();
  ::umask(old_mask);
  const auto path = socket_path();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 0777 removes the file type bits that lstat reports in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A live server: a second one finds it.
  auto second = CredentialServer::bind(dir.path(), state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAlreadyActive);

  // A server that is gone leaves a stale socket: it is replaced.
  server_thread.request_stop();
  server_thread.join();
  server.reset();
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  // This server stays bound until the test ends although nothing runs it, so the path holds a live
  // socket during the checks below.
  auto replaced = CredentialServer::bind(dir.path(), state);
  ASSERT_TRUE(replaced) << replaced.error();

  // Anything else stays where it is and stops the set-up.
  const auto other = dir / "other";
  ASSERT_TRUE(fs::create_directory(other));
  ASSERT_TRUE(testkit::write_file(other / std::string(kSocketFile), "a regular file"));
  auto refused = CredentialServer::bind(other, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNotSameUserSocket);
  EXPECT_EQ(testkit::read_file(other / std::string(kSocketFile)).value_or(""), "a regular file");
  fs::remove(other / std::string(kSocketFile));
  // The link leads to a live socket of our own. Following it would give kAlreadyActive;
  // kNotSameUserSocket shows that the link itself was examined.
  fs::create_symlink(path, other / std::string(kSocketFile));
  EXPECT_EQ(failure(prepare_socket_path(other / std::string(kSocketFile))), kNotSameUserSocket);
  EXPECT_TRUE(fs::is_symlink(other / std::string(kSocketFile)));
  if (::geteuid() == 0) {
    fs::remove(other / std::string(kSocketFile));
    // The socket is still listening when its owner changes, so the expected error shows that
    // ownership is decided before anyone asks whether it is live.
    auto foreign = CredentialServer::bind(other, state);
    ASSERT_TRUE(foreign);
    ASSERT_EQ(::lchown((other / std::string(kSocketFile)).c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(failure(prepare_socket_path(other / std::string(kSocketFile))), kNotSameUserSocket);
  }
}

TEST_F(CredentialSocketTest, AnswersOverTheLimitAreNotSent) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CredentialResponse big;
  big.status = "pairing_regenerated";
  // The value alone fills the 4096 bytes, so the JSON around it pushes the answer over the limit.
  big.add("pairing_code", std::string(kMaxResponseBytes, '1'));
  EXPECT_EQ(failure(write_response(pair[0], big, 1s)), "credential response too large");
  CredentialResponse fits;
  fits.status = "enrollment_started";
  // The quotes inside the URL must come out escaped, and 300 must appear as a bare number, not as
  // text.
  fits.add("enrollment_url", "https://x/validator/enroll/\"q\"")
      .add("enrollment_id", "id")
      .add("expires_in", 300u);
  ASSERT_TRUE(write_response(pair[0], fits, 1s));
  // The first end is still open, so this read ends because write_response shut down its sending
  // side. Finding only the second answer shows that nothing of the oversized one was sent.
  EXPECT_EQ(read_answer(pair[1]),
            R"({"status":"enrollment_started","enrollment_url":"https://x/validator/enroll/\"q\"",)"
            R"("enrollment_id":"id","expires_in":300})");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace virelant::direct_access::credential
