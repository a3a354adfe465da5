#pragma once
// Caps on open connections, overall and per peer address, so that clients
// can never use up the process's file descriptors. One limiter is shared by
// every listener of a process; a connection holds its slot until it closes,
// after a WebSocket upgrade too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace virelant::http {

struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_peer = 0;
};

// Caps for a process allowed `descriptors` open files. Room is kept for the
// process's own files (logs, capture, static files being served); one peer
// may hold a quarter of the total, at most 256.
ConnectionCaps connection_caps_for(std::uint64_t descriptors);

// The soft limit on open files.
std::uint64_t descriptor_limit();
// Raises the soft limit on open files to the hard limit; the soft limit in
// force afterwards.
std::uint64_t raise_descriptor_limit();

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(ConnectionCaps caps);

  // Held by an open connection; releases its place when destroyed.
  class Slot {
   public:
    Slot(Slot&&) noexcept;
    Slot& operator=(Slot&&) noexcept;
    ~Slot();

   private:
    friend class ConnectionLimiter;
    struct State;
    Slot(std::shared_ptr<State> state, std::optional<boost::asio::ip::address> peer);
    void release();
    std::shared_ptr<State> state_;
    std::optional<boost::asio::ip::address> peer_;
  };

  // A place for a new connection from `peer`, counted against the per-peer
  // cap unless `count_per_peer` is false; none when a cap is reached.
  std::optional<Slot> try_acquire(const boost::asio::ip::address& peer, bool count_per_peer = true);

  ConnectionCaps caps() const;
  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace virelant::http
