// TCP ports for servers under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace virelant::testkit {

using namespace std::chrono_literals;

// A TCP port free on 127.0.0.1 for a server under test, claimed for the life
// of this process so that no other test process gets it; it lies outside
// the range the kernel gives outgoing connections.
std::uint16_t free_port();

// Polls until a TCP connection to host:port succeeds or `timeout` passes;
// `host` is an IPv4 or IPv6 literal.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout = 10s,
                          const std::string& host = "127.0.0.1");

}  // namespace virelant::testkit
