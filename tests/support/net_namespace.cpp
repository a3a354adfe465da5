/*
 * Builds a throwaway network namespace by running the `ip` program, joins it to the current one
 * with a veth pair, and deletes both in the destructor. create() takes its steps on an object that
 * already owns what exists so far, so a failure halfway cleans up after itself. The two stored
 * names are the ownership record: an empty one means there is nothing to delete. Later changes and
 * queries go through `ip -n`, while run_inside() enters the namespace on a separate thread.
 */
#include "tests/support/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/child_process.hpp"
#include "tests/support/wait.hpp"

namespace virelant::testkit {

namespace {

std::expected<std::string, std::string> ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = run_command(args, 10s);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    std::string err = r->err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return std::unexpected(cmd + ": " + (r->status ? r->status->to_string() : "timed out") +
                           (err.empty() ? "" : ": " + err));
  }
  return r->out;
}

// A link-local IPv6 address is checked for duplicates for a second or two
// after its link comes up, and its route appears only then: in the middle of
// a test that watches routes. Unchecked, it is final at once. True when
// `device` has IPv6 at all; the files are the calling thread's namespace's.
std::expected<bool, std::string> skip_duplicate_address_check(const std::string& device) {
  const std::filesystem::path conf = "/proc/sys/net/ipv6/conf/" + device;
  std::ifstream disabled(conf / "disable_ipv6");
  char flag = '1';
  // A missing or unreadable file counts as a device without IPv6, which is a result and not an
  // error.
  if (!(disabled >> flag) || flag != '0') return false;
  std::ofstream out(conf / "accept_dad");
  // The kernel gets the value only when the stream is flushed; flushing inside the condition lets
  // a refused write be noticed.
  if (!(out << "0" << std::flush)) return std::unexpected("cannot write " + (conf / "accept_dad").string());
  return true;
}

}  // namespace

NetNamespace::NetNamespace(std::string name, std::string host_device)
    : name_(std::move(name)), host_device_(std::move(host_device)) {}

// exchange leaves both names of the source empty, which a plain string move does not promise, so
// the source's destructor deletes nothing.
NetNamespace::NetNamespace(NetNamespace&& other) noexcept
    : name_(std::exchange(other.name_, {})), host_device_(std::exchange(other.host_device_, {})) {}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    destroy();
    name_ = std::exchange(other.name_, {});
    host_device_ = std::exchange(other.host_device_, {});
  }
  return *this;
}

NetNamespace::~NetNamespace() { destroy(); }

void NetNamespace::destroy() {
  // Deleting one end of a veth pair removes the other too. A namespace can outlive its name while
  // a process or socket still uses it, so the pair is deleted by itself first. Clearing the names
  // makes a second call do nothing.
  if (!host_device_.empty()) (void)ip({"link", "del", host_device_});
  if (!name_.empty()) (void)ip({"netns", "del", name_});
  host_device_.clear();
  name_.clear();
}

std::optional<NetNamespace> NetNamespace::create(std::string_view name_prefix, std::string_view address,
                                                 std::string* why_not) {
  auto refuse = [&](std::string why) -> std::optional<NetNamespace> {
    if (why_not != nullptr) *why_not = std::move(why);
    return std::nullopt;
  };
  if (!find_program("ip")) return refuse("`ip` (iproute2) is not installed");
  if (::geteuid() != 0) return refuse("network namespaces need root");

  static std::atomic<unsigned> counter{0};
  const unsigned n = counter++;
  const auto pid = static_cast<unsigned>(::getpid());
  std::string name = std::string(name_prefix) + "-" + std::to_string(pid) + "-" + std::to_string(n);
  // Interface names have 15 characters at most.
  char host_device[16];
  // Process 1234 with n = 0 gives "vl4d2h0". The modulo limits the last part to three hex digits,
  // so even a six-digit hex pid makes only 12 characters.
  std::snprintf(host_device, sizeof host_device, "vl%xh%x", pid, n % 0x1000);

  if (auto r = ip({"netns", "add", name}); !r) return refuse(r.error());
  // Owned from here on: every failure below cleans up through the destructor.
  NetNamespace ns(std::move(name), "");
  // The peer is created straight inside the namespace, so its name cannot clash with an eth0 out
  // here.
  if (auto r = ip({"link", "add", host_device, "type", "veth", "peer", "name", std::string(device()), "netns",
                   ns.name_});
      !r) {
    return refuse(r.error());
  }
  // Set only once the link exists, so that after a failed add the destructor does not delete a
  // device this object did not create.
  ns.host_device_ = host_device;
  if (auto r = skip_duplicate_address_check(ns.host_device_); !r) return refuse(r.error());
  std::expected<bool, std::string> ipv6 = false;
  if (auto r = ns.run_inside([&] { ipv6 = skip_duplicate_address_check(std::string(device())); }); !r) {
    return refuse(r.error());
  }
  if (!ipv6) return refuse(ipv6.error());
  // The links go up only after duplicate checking is off on both ends, or the check could already
  // have begun. A veth end has carrier only while its peer is up, so the host end is raised too.
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "set", ns.host_device_, "up"},
           {"-n", ns.name_, "link", "set", "lo", "up"},
           {"-n", ns.name_, "link", "set", std::string(device()), "up"},
       }) {
    if (auto r = ip(std::move(args)); !r) return refuse(r.error());
  }
  if (!address.empty()) {
    if (auto r = ns.add_address(address); !r) return refuse(r.error());
  }
  // Settled: the device's link-local address has its route, the last change
  // the kernel makes by itself, so that a test that watches routes sees
  // only its own.
  const auto settled = [&] {
    const auto routes =
        ip({"-n", ns.name_, "-6", "route", "show", "table", "local", "dev", std::string(device())});
    return routes && routes->find("local fe80:") != std::string::npos;
  };
  // Without IPv6 no link-local address would ever appear, so the wait is skipped instead of
  // running into its 10 s limit.
  if (*ipv6 && !wait_until(settled, 10s, 5ms)) {
    return refuse("the link-local address in " + ns.name_ + " never came up");
  }
  return ns;
}

std::expected<void, std::string> NetNamespace::add_address(std::string_view cidr) {
  auto r = ip({"-n", name_, "addr", "add", std::string(cidr), "dev", std::string(device())});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> NetNamespace::add_local_range(std::string_view cidr) {
  auto r = ip({"-n", name_, "route", "add", "local", std::string(cidr), "dev", "lo"});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> NetNamespace::remove_address(std::string_view cidr) {
  auto r = ip({"-n", name_, "addr", "del", std::string(cidr), "dev", std::string(device())});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::vector<std::string> NetNamespace::addresses() const {
  std::vector<std::string> out;
  auto r = ip({"-n", name_, "-o", "-4", "addr", "show", "dev", std::string(device())});
  if (!r) return out;
  // Lines read "2: eth0    inet 100.64.1.2/24 scope global eth0 ...".
  std::istringstream lines(*r);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w == "inet" && words >> w) {
        out.push_back(w.substr(0, w.find('/')));
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> NetNamespace::exec_prefix() const { return netns_exec_prefix(name_); }

// Blocks until `fn` is done. An exception leaving a thread's function would terminate the program,
// so it is carried over and thrown again in the caller; the returned error covers only opening and
// entering the namespace.
std::expected<void, std::string> NetNamespace::run_inside(const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string error;
  std::exception_ptr thrown;
  // setns moves only the calling thread, so a throwaway thread does it.
  std::thread worker([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      error = std::string("setns ") + name_ + ": " + std::strerror(errno);
      return;
    }
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  ::close(fd);
  if (thrown) std::rethrow_exception(thrown);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace virelant::testkit
