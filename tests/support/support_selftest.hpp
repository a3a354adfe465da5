// Small in-process servers that the kit's own tests talk to. Their Beast
// code lives in one source file so that the tests need none of it.
#pragma once

#include <cstdint>
#include <memory>

namespace virelant::testkit {

// HTTP on 127.0.0.1 with a WebSocket echo on /ws:
//   /echo     JSON of the request; X-Conn names the connection
//   /cookies  two Set-Cookie fields
//   /close    answers with Connection: close
//   /ws       needs Authorization (else 401) and Origin http://allowed.test
//             (else 403); echoes, and obeys the texts "close", "ping",
//             "drop" and "headers"
//   anything unparsable gets a raw 400 and a close.
class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener that never accepts: connections succeed, nothing answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelant::testkit
