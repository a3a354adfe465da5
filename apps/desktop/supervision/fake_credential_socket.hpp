#pragma once
// A stand-in for the agent's credential socket in the supervision tests: a
// listening Unix socket (mode 0600) whose thread serves connections one
// after another as scripted and records the requests it read.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virelant::supervision::testing {

class FakeCredentialSocket {
 public:
  enum class Then {
    Answer,  // write `answer`, then close
    Hold,    // read the request, then answer nothing until the client goes
  };
  struct Script {
    Then then = Then::Answer;
    std::string answer;
    // When set, the answer to each request text instead of `answer`.
    std::function<std::string(const std::string& request)> answer_for;
  };

  // Binds `path`; `listen_as` runs in the serving thread before listen()
  // (the kernel records the listener's credentials there).
  FakeCredentialSocket(const std::filesystem::path& path, Script script,
                       std::function<void()> listen_as = nullptr)
      : path_(path), script_(std::move(script)) {
    std::filesystem::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::chmod(path.c_str(), 0600) == 0;
    if (listen_as) {
      std::atomic<bool> listening{false};
      // The listener's credentials come from the process that calls listen().
      thread_ = std::thread([this, listen_as, &listening] {
        listen_as();
        bound_ = bound_ && ::listen(fd_, 4) == 0;
        listening = true;
        serve();
      });
      while (!listening) std::this_thread::yield();
    } else {
      bound_ = bound_ && ::listen(fd_, 4) == 0;
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~FakeCredentialSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeCredentialSocket(const FakeCredentialSocket&) = delete;
  FakeCredentialSocket& operator=(const FakeCredentialSocket&) = delete;

  bool bound() const { return bound_; }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // A script for one coming connection, used before the standing one.
  void queue_script(Script script) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(script));
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Script script;
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) {
          script = script_;
        } else {
          script = std::move(queued_.front());
          queued_.pop_front();
        }
      }
      std::string request;
      {
        char buf[512];
        for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;)
          request.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (script.then == Then::Answer) {
        const std::string reply = script.answer_for ? script.answer_for(request) : script.answer;
        (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else if (script.then == Then::Hold) {
        // Until the client hangs up (or the test ends).
        pollfd hup{conn, POLLRDHUP, 0};
        while (!stop_ && ::poll(&hup, 1, 50) == 0) {
        }
      }
      ::close(conn);
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> bound_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Script script_;
  std::deque<Script> queued_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace virelant::supervision::testing
