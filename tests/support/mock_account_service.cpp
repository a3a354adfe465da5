/*
 * Runs a scripted HTTP or HTTPS service as a child process and drives it with one JSON command per
 * line on its stdin, reading one line back from its stdout. For HTTPS, start() hands the child a
 * certificate from test_ca(), and trust_test_ca_privately() makes the same authority known to TLS
 * clients of this process. Tests script the answers, let the code under test connect to origin(),
 * then read what arrived through requests().
 */
#include "tests/support/mock_account_service.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/support_script.hpp"

#ifndef VIRELANT_TEST_SUPPORT_DIR
#error "VIRELANT_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace virelant::testkit {
namespace {

using Json = nlohmann::json;

std::expected<void, std::string> run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto result = run_command(std::move(args), 30s);
  if (!result) return std::unexpected(result.error());
  if (!result->ok()) return std::unexpected("openssl failed: " + result->err);
  return {};
}

// The last of the three openssl runs signs the server's request with the authority's key, so it
// needs the files of the first two; the first failure ends the sequence.
std::expected<TestCa, std::string> make_test_ca() {
  char pattern[] = "/tmp/virelant-test-ca-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  TestCa ca;
  ca.folder = pattern;
  ca.ca_cert = ca.folder / "ca.pem";
  ca.server_cert = ca.folder / "server.pem";
  ca.server_key = ca.folder / "server.key";
  const auto ca_key = (ca.folder / "ca.key").string();
  const auto csr = (ca.folder / "server.csr").string();
  const auto ext = ca.folder / "server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n";
  if (auto r = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", ca_key, "-out", ca.ca_cert.string(), "-days", "2", "-subj",
                            "/CN=Virelant test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", ca.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run_openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert.string(), "-CAkey", ca_key,
                            "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile",
                            ext.string()});
      !r) {
    return std::unexpected(r.error());
  }
  return ca;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Headers go out as a list of [name, value] pairs, not as an object, so repeated names and their
// order survive. An unset length becomes null, which stays distinct from a declared length of 0.
Json answer_json(const MockAnswer& a) {
  Json headers = Json::array();
  for (const auto& [name, value] : a.headers) headers.push_back({name, value});
  return {{"status", a.status},
          {"body", a.body},
          {"headers", headers},
          {"delay_ms", a.delay_ms},
          {"close", a.close},
          {"chunked", a.chunked},
          {"length", a.length ? Json(*a.length) : Json()},
          {"hold_ms", a.hold_ms}};
}

class CaEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ca = test_ca();
    if (!ca) {
      std::fprintf(stderr, "test authority: %s\n", ca.error().c_str());
      std::exit(1);
    }
    if (auto trusted = trust_test_ca_privately(*ca); !trusted) {
      std::fprintf(stderr, "test authority: %s\n", trusted.error().c_str());
      std::exit(1);
    }
  }
};

}  // namespace

// The first outcome is kept, success or error, so a failed attempt is not repeated. The lock makes
// a second thread wait for the first one's result instead of making another authority.
std::expected<TestCa, std::string> test_ca() {
  static std::mutex mutex;
  static std::optional<std::expected<TestCa, std::string>> made;
  std::lock_guard lock(mutex);
  if (!made) {
    made = make_test_ca();
    if (*made) {
      // Registered after `made` was constructed, so it runs before `made` is destroyed and can
      // still read the folder from it.
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all((**made).folder, ec);
      });
    }
  }
  return *made;
}

std::expected<void, std::string> trust_test_ca_privately(const TestCa& ca) {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(std::string("unshare: ") + std::strerror(errno));
  // A new mount namespace keeps the sharing settings of the old one, and on many systems / is
  // shared. Without this step the bind mount below could propagate to the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(std::string("private mounts: ") + std::strerror(errno));
  }
  const auto bundle = ca.folder / "bundle.pem";
  {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    // The newline between the two keeps a system bundle without a final one from running into the
    // first line of the authority's certificate.
    out << read_all(std::string(kSystemCaBundle)) << "\n" << read_all(ca.ca_cert);
    if (!out) return std::unexpected("cannot write " + bundle.string());
  }
  ::chmod(bundle.c_str(), 0644);
  ::chmod(ca.folder.c_str(), 0755);
  if (::mount(bundle.c_str(), std::string(kSystemCaBundle).c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(std::string("bind mount: ") + std::strerror(errno));
  }
  return {};
}

void install_test_ca_environment() {
  // Test sources compiled together may each ask for it.
  static std::once_flag once;
  // gtest takes ownership of the environment, and it has to be registered before RUN_ALL_TESTS. A
  // second one would run SetUp again and mount over the bundle twice.
  std::call_once(once, [] { ::testing::AddGlobalTestEnvironment(new CaEnvironment); });
}

struct MockAccountService::Impl {
  ChildProcess child;
  std::uint16_t port = 0;
  bool plain_http = false;
  mutable std::mutex mutex;

  // Gives null JSON when the write fails or no line comes within 10 s, and a discarded value when
  // the line is not JSON; neither is an object, which is what requests() checks. The lock spans
  // write and read, so concurrent callers do not mix up their replies.
  Json call(const Json& command) const {
    std::lock_guard lock(mutex);
    auto& c = const_cast<ChildProcess&>(child);
    // dump() without indentation escapes newlines inside strings, so a command stays on one line
    // whatever a body holds. It throws on text that is not valid UTF-8, so scripted bodies have to
    // be UTF-8.
    if (!c.write_stdin(command.dump() + "\n")) return Json();
    const auto line = c.next_stdout_line(10s);
    if (!line) return Json();
    return Json::parse(*line, nullptr, false);
  }
};

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type. A
// moved-from service holds no Impl, so only destroy it or assign to it.
MockAccountService::MockAccountService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MockAccountService::MockAccountService(MockAccountService&&) noexcept = default;
MockAccountService& MockAccountService::operator=(MockAccountService&&) noexcept = default;
MockAccountService::~MockAccountService() = default;

std::expected<MockAccountService, std::string> MockAccountService::start(const std::string& netns,
                                                                         std::uint16_t port,
                                                                         bool plain_http) {
  std::vector<std::string> args{"--port", std::to_string(port)};
  if (plain_http) {
    args.push_back("--plain");
  } else {
    auto ca = test_ca();
    if (!ca) return std::unexpected(ca.error());
    args.insert(args.end(), {"--cert", ca->server_cert.string(), "--key", ca->server_key.string()});
  }
  auto started =
      start_support_script("mock_account_service.py", std::move(args), netns, "the mock account service");
  if (!started) return std::unexpected(started.error());
  auto impl = std::make_unique<Impl>(std::move(started->child));
  // The port reported by the start, not the one asked for: with port 0 the two differ.
  impl->port = started->port;
  impl->plain_http = plain_http;
  return MockAccountService(std::move(impl));
}

std::string MockAccountService::origin() const {
  return (impl_->plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(impl_->port) + "/";
}
std::uint16_t MockAccountService::port() const { return impl_->port; }

void MockAccountService::script(std::string_view path, std::vector<MockAnswer> answers) {
  Json list = Json::array();
  for (const auto& a : answers) list.push_back(answer_json(a));
  impl_->call({{"op", "script"}, {"path", std::string(path)}, {"answers", list}});
}

void MockAccountService::set_default(std::string_view path, MockAnswer answer) {
  impl_->call({{"op", "default"}, {"path", std::string(path)}, {"answer", answer_json(answer)}});
}

// Without a usable reply the list is empty, the same as when nothing has arrived. Inside a record,
// a missing or mistyped field throws.
std::vector<MockRequest> MockAccountService::requests() const {
  const Json reply = impl_->call({{"op", "requests"}});
  std::vector<MockRequest> out;
  if (!reply.is_object() || !reply.contains("requests")) return out;
  for (const auto& r : reply.at("requests")) {
    MockRequest request;
    request.method = r.at("method").get<std::string>();
    request.path = r.at("path").get<std::string>();
    request.body = r.at("body").get<std::string>();
    for (const auto& h : r.at("headers"))
      request.headers.add(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<MockRequest> MockAccountService::requests(std::string_view path) const {
  std::vector<MockRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void MockAccountService::clear_requests() { impl_->call({{"op", "clear"}}); }

}  // namespace virelant::testkit
