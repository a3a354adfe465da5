/*
 * Derives connection caps from the process's descriptor limit and counts open connections against
 * them. try_acquire counts a connection in and returns a Slot; destroying that Slot, or assigning
 * over it, counts the connection out again. The limiter and its slots share one State through a
 * shared_ptr, so a slot may outlive the limiter that issued it, and the counts are touched only
 * under the State's mutex.
 */
#include "server/http/connection_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace virelant::http {
namespace {

// Descriptors kept for the process itself: an eighth of the limit, within
// these bounds.
constexpr std::uint64_t kMinReserve = 64;
constexpr std::uint64_t kMaxReserve = 1024;
// Beyond this many connections memory, not descriptors, is what runs out.
constexpr std::size_t kMaxTotal = 16384;
constexpr std::size_t kMaxPerPeer = 256;
constexpr std::size_t kMinPerPeer = 8;
// A limit the system reports as unlimited is taken as this many files.
constexpr rlim_t kUnlimitedFiles = 1 << 20;

}  // namespace

ConnectionCaps connection_caps_for(std::uint64_t descriptors) {
  // 1024 descriptors give a reserve of 128, a total of 896 and 224 per peer. With 65536 the
  // reserve stops at 1024, the total at 16384 and the peer's share at 256.
  const std::uint64_t reserve = std::clamp<std::uint64_t>(descriptors / 8, kMinReserve, kMaxReserve);
  // The comparison keeps the unsigned subtraction from wrapping: 64 descriptors give a room of 8,
  // and 8 per peer as well.
  const std::uint64_t room = descriptors > reserve + kMinPerPeer ? descriptors - reserve : kMinPerPeer;
  ConnectionCaps caps;
  caps.total = static_cast<std::size_t>(std::min<std::uint64_t>(room, kMaxTotal));
  caps.per_peer = std::clamp(caps.total / 4, kMinPerPeer, kMaxPerPeer);
  return caps;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? kUnlimitedFiles : limit.rlim_cur;
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kUnlimitedFiles : limit.rlim_max;
    // With an unlimited hard limit, kUnlimitedFiles may lie below the present soft limit; this
    // check keeps the call from lowering it.
    if (raised.rlim_cur > limit.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptor_limit();
}

struct ConnectionLimiter::Slot::State {
  ConnectionCaps caps;
  mutable std::mutex mutex;
  std::size_t open = 0;
  std::map<boost::asio::ip::address, std::size_t> per_peer;
};

ConnectionLimiter::ConnectionLimiter(ConnectionCaps caps) : state_(std::make_shared<Slot::State>()) {
  state_->caps = caps;
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::try_acquire(const boost::asio::ip::address& peer,
                                                                      bool count_per_peer) {
  std::lock_guard lock(state_->mutex);
  if (state_->open >= state_->caps.total) return std::nullopt;
  if (count_per_peer) {
    auto& held = state_->per_peer[peer];
    if (held >= state_->caps.per_peer) return std::nullopt;
    ++held;
  }
  ++state_->open;
  // The address is stored only when it was counted, so release never lowers a per-peer count this
  // slot did not raise.
  return Slot(state_, count_per_peer ? std::optional(peer) : std::nullopt);
}

ConnectionCaps ConnectionLimiter::caps() const { return state_->caps; }

std::size_t ConnectionLimiter::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t ConnectionLimiter::open_from(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->per_peer.find(peer);
  return it == state_->per_peer.end() ? 0 : it->second;
}

ConnectionLimiter::Slot::Slot(std::shared_ptr<State> state, std::optional<boost::asio::ip::address> peer)
    : state_(std::move(state)), peer_(std::move(peer)) {}

// The moved-from slot keeps a null state_, which turns its own release into a no-op, so one place
// is given back once.
ConnectionLimiter::Slot::Slot(Slot&& other) noexcept
    : state_(std::move(other.state_)), peer_(std::move(other.peer_)) {}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

ConnectionLimiter::Slot::~Slot() { release(); }

void ConnectionLimiter::Slot::release() {
  if (!state_) return;
  // Outlives the lock even when this slot held the last reference.
  const auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  --state->open;
  if (peer_) {
    const auto it = state->per_peer.find(*peer_);
    // Erasing at zero keeps the map from growing with every address that ever connected.
    if (it != state->per_peer.end() && --it->second == 0) state->per_peer.erase(it);
  }
}

}  // namespace virelant::http
