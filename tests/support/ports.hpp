// TCP ports for servers under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace virelant::testkit {

using namespace std::chrono_literals;

// A TCP port that was free on 127.0.0.1 a moment ago (bound to 0, read,
// closed). Another process may still take it before the server does.
std::uint16_t free_port();

// Polls until a TCP connection to host:port succeeds or `timeout` passes;
// `host` is an IPv4 or IPv6 literal.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout = 10s,
                          const std::string& host = "127.0.0.1");

}  // namespace virelant::testkit
