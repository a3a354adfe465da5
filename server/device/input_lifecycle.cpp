/*
 * Runs input messages one at a time per device lane and makes sure that keys and buttons left down
 * are released once their owner is gone. A dispatch finds its owner in the roster, waits for the
 * mouse or keyboard lane, and runs the message on a blocking worker. If it meets holdings of a
 * stale owner, it goes back, takes both lanes and runs again to release them first. Cleanups use
 * the same lanes and the same record of held input, guarded by the held mutex. A release that
 * fails keeps its entry and owner, so that a later attempt can retry it.
 */
#include "server/device/input_lifecycle.hpp"

#include <set>

#include <boost/asio/this_coro.hpp>

#include "server/core/app_state.hpp"
#include "server/device/authorized_backend.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/task.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input::lifecycle {
namespace {

std::mutex ended_mutex;
// Ordered by ownership rather than by pointer value, so entries stay comparable after their object
// has expired. The function-local static is built on first use.
std::set<std::weak_ptr<ConnectionAuthority>, std::owner_less<>>& ended_receivers() {
  static std::set<std::weak_ptr<ConnectionAuthority>, std::owner_less<>> set;
  return set;
}

// Types listed here use the mouse lane; the rest, unknown types included, go to the keyboard lane.
bool is_mouse_type(std::string_view t) {
  return t == "mousemove" || t == "mouseDown" || t == "mousedown" || t == "mouseUp" || t == "mouseClick" ||
         t == "scroll";
}

// Whether a cleanup releases the holdings of `owner`.
bool released_by_cleanup(const Owner& owner, std::optional<std::uint64_t> target, bool shutting_down) {
  // Without a target, a cleanup takes stale owners, or every owner during shutdown. A target adds
  // that connection's holdings even while its authority is still good.
  return (target && owner.connection_id == *target) || owner.stale_for_everybody() || shutting_down;
}

// Everything one message needs on the worker, moved there and, if it must run again, back. The
// dispatch fills it by position, so a new field has to be added at the same place in both.
struct Work {
  session::InputMessage message;
  std::optional<device::input_debug::ClickDiagnostic> diagnostic;
  rate::ConnState rate_state;
  rate::RateLimits limits;
  std::string session_token;
  std::shared_ptr<AppState> state;
  std::shared_ptr<InputLifecycle> lifecycle;
  Owner owner;
  bool session_check = false;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  // Travels with the work into a second run, so that the rate limit is charged once.
  bool admitted = false;
};

struct WorkResult {
  bool finished = true;
  std::optional<Work> work;  // needs reconciliation: the work, unexecuted
  // Set in every finished result, also when the message was dropped; the dispatch treats its
  // absence as a failure and revokes the connection.
  std::optional<rate::ConnState> rate_state;
};

WorkResult finish_unexecuted(Work& work) {
  // A diagnostic released here writes its final line.
  work.diagnostic.reset();
  return WorkResult{true, std::nullopt, std::move(work.rate_state)};
}

// Authorizes, admits, settles stale holdings and then executes, in that order. The first run has
// one lane and may not release another owner's input; the second, with reconcile set, has both
// lanes. It repeats the authorization and the stale test, because things may have changed between
// the runs.
WorkResult run_work(Work work, bool reconcile) {
  auto& lc = *work.lifecycle;
  AuthorizedBackend authorized(lc, *work.state, work.session_token, work.owner, work.session_check);
  const auto id = work.owner.connection_id;
  const auto gen = work.owner.generation;
  {
    std::unique_lock lock(lc.held_mutex());
    auto& held = lc.held();
    if (!authorized.authorized()) {
      // Unlocked first, so that the diagnostic writes its final line outside the held lock.
      lock.unlock();
      return finish_unexecuted(work);
    }
    if (!work.admitted) {
      const auto& m = work.message;
      // Letting go of something this connection really holds is free of the rate limit, or a
      // throttled sender could leave it stuck. If the connection holds "a", its keyup for "a"
      // passes with the allowance used up, while a keyup for "b" is counted.
      bool exempt = false;
      if (m.type == "keyup" && m.key && held.keyboard_owner && held.keyboard_owner->same_connection(id, gen))
        exempt = std::ranges::find(held.keys, *m.key) != held.keys.end();
      if (m.type == "mouseUp" && held.mouse_owner && held.mouse_owner->same_connection(id, gen)) {
        // A missing button means left, as it does in execution. An unknown name gives no button
        // and so no exemption.
        const auto b = backend::mouse_button_from_str(m.button ? std::string_view(*m.button) : "left");
        exempt = b && std::ranges::find(held.buttons, *b) != held.buttons.end();
      }
      if (!exempt) {
        const auto category = rate::map_msg_to_rate_category(m.type);
        if (category && !work.rate_state.check_rate(*category, work.limits)) {
          if (work.diagnostic) {
            work.diagnostic->stage_at("rate_limit", "rejected", std::chrono::steady_clock::now());
            work.diagnostic->set_outcome("rate_limited");
          }
          lock.unlock();
          return finish_unexecuted(work);
        }
      }
      // Set before the hand-back below, which is how the second run knows to skip this block.
      work.admitted = true;
    }
    const bool mouse_stale = held.mouse_owner && !held.mouse_owner->live_for(id, gen);
    const bool keyboard_stale = held.keyboard_owner && !held.keyboard_owner->live_for(id, gen);
    if ((mouse_stale || keyboard_stale) && !reconcile) {
      lock.unlock();
      return WorkResult{false, std::move(work), std::nullopt};
    }
    if (reconcile) {
      bool ok = true;
      if (mouse_stale) ok = static_cast<bool>(release_mouse(held, lc.backend()));
      // Keys are tried only if the mouse release succeeded. After a failure the message is
      // dropped, since it would otherwise act on top of another owner's held input.
      if (ok && keyboard_stale) ok = static_cast<bool>(release_keys(held, lc.backend()));
      if (!ok) {
        lock.unlock();
        return finish_unexecuted(work);
      }
    }
  }
  // Goes through the authorized wrapper, not the bare backend, and passes admitted as true because
  // the rate was settled above.
  execute_input_with_rate_admission(work.message, std::move(work.diagnostic), work.rate_state, work.limits,
                                    authorized, work.origin_x, work.origin_y, true, lc.execution_options);
  return WorkResult{true, std::nullopt, std::move(work.rate_state)};
}

// Armed from the start of a dispatch until it finished normally.
class Completion {
 public:
  Completion(std::shared_ptr<InputLifecycle> lifecycle, Owner owner)
      : lifecycle_(std::move(lifecycle)), owner_(std::move(owner)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (!armed_) return;
    // The flag comes before the request, so the cleanup already sees the owner as stale. Copies of
    // an Owner share this flag, so it reaches those stored with held input too.
    owner_.abandoned->store(true, std::memory_order_seq_cst);
    lifecycle_->request_cleanup();
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<InputLifecycle> lifecycle_;
  Owner owner_;
  bool armed_ = true;
};

}  // namespace

// --- Lane ---

Lane::Permit& Lane::Permit::operator=(Permit&& o) noexcept {
  // The lane held so far is freed before the new one is taken over, and the source is emptied, so
  // one acquisition leads to one release. Without the self test, a permit assigned to itself would
  // give up its lane.
  if (this != &o) {
    release();
    lane_ = o.lane_;
    o.lane_ = nullptr;
  }
  return *this;
}

// Safe to repeat: the pointer is cleared, so the second call returns at once. Waiters are notified
// after the mutex is dropped.
void Lane::Permit::release() {
  if (!lane_) return;
  {
    std::lock_guard lock(lane_->mutex_);
    lane_->taken_ = false;
  }
  lane_->released_.notify_all();
  lane_ = nullptr;
}

std::optional<Lane::Permit> Lane::try_acquire() {
  std::lock_guard lock(mutex_);
  if (taken_) return std::nullopt;
  taken_ = true;
  return Permit(this);
}

boost::asio::awaitable<Lane::Permit> Lane::acquire() {
  for (;;) {
    // The epoch is read before the attempt. A release that falls between a failed attempt and the
    // wait then counts as newer than seen, and the wake-up is not lost. Lanes are not handed out
    // in order of arrival: a newcomer can take a freed lane before a woken waiter does.
    const auto seen = released_.epoch();
    auto permit = try_acquire();
    if (permit) co_return std::move(*permit);
    co_await released_.wait(seen);
  }
}

// --- Owner, receivers ---

bool Owner::stale_for_everybody() const {
  // One reason is enough. The generation covers a change of role on a live connection: input taken
  // under generation 3 is stale once the authority reports 4.
  return abandoned->load(std::memory_order_acquire) || authority->is_revoked() || receiver_ended(authority) ||
         authority->role_work_generation() != generation;
}

void mark_receiver_ended(const std::shared_ptr<ConnectionAuthority>& authority) {
  std::lock_guard lock(ended_mutex);
  auto& set = ended_receivers();
  // Expired entries are dropped at each insertion, which keeps the set from growing with
  // connections long gone.
  std::erase_if(set, [](const auto& w) { return w.expired(); });
  set.insert(authority);
}

bool receiver_ended(const std::shared_ptr<ConnectionAuthority>& authority) {
  std::lock_guard lock(ended_mutex);
  return ended_receivers().contains(std::weak_ptr<ConnectionAuthority>(authority));
}

ReceiverGuard::~ReceiverGuard() {
  // Marked first, so the cleanup requested next finds the receiver ended. If no lifecycle was
  // created there is nothing held, and none is made for it.
  mark_receiver_ended(authority_);
  if (auto lc = InputLifecycle::existing(*state_)) lc->request_cleanup();
}

// --- releases ---

backend::Result release_keys(Held& held, backend::InputBackend& b) {
  std::vector<std::string> kept;
  // Goes from the back of the list to the front, and puts failures at the front of kept, so their
  // order survives. With ctrl, shift, a held and only a released, kept grows from shift to ctrl,
  // shift.
  for (auto it = held.keys.rbegin(); it != held.keys.rend(); ++it) {
    const std::string& key = *it;
    if (!native([&] { return b.key_up(key); })) kept.insert(kept.begin(), key);
  }
  held.keys = std::move(kept);
  // Returning here leaves the owner in place, which lets a later cleanup find the remaining keys.
  if (!held.keys.empty()) return std::unexpected(std::string("native key release incomplete"));
  held.keyboard_owner.reset();
  held.drag_modifiers.clear();
  held.drag_button.reset();
  return {};
}

backend::Result release_mouse(Held& held, backend::InputBackend& b) {
  std::vector<backend::MouseButton> kept;
  for (auto button : held.buttons)
    if (!native([&] { return b.mouse_up(button); })) kept.push_back(button);
  // Buttons that would not come up stay recorded with their owner, as with keys.
  held.buttons = std::move(kept);
  if (!held.buttons.empty()) return std::unexpected(std::string("native mouse release incomplete"));
  held.mouse_owner.reset();
  return {};
}

backend::Result release_drag_modifiers(Held& held, backend::InputBackend& b, std::uint64_t connection_id,
                                       std::uint64_t generation) {
  // The keys belong to someone else or to nobody, so the drag notes are forgotten without a native
  // call.
  if (!held.keyboard_owner || !held.keyboard_owner->same_connection(connection_id, generation)) {
    held.drag_modifiers.clear();
    held.drag_button.reset();
    return {};
  }
  auto names = std::move(held.drag_modifiers);
  held.drag_modifiers.clear();
  std::vector<std::string> kept;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    // A modifier that is no longer held was already released another way and gets no second
    // key_up.
    if (std::ranges::find(held.keys, name) == held.keys.end()) continue;
    if (native([&] { return b.key_up(name); })) {
      std::erase(held.keys, name);
    } else {
      // A failed modifier stays in both held.keys and drag_modifiers, and the latter makes the
      // next keyboard cleanup act.
      kept.insert(kept.begin(), name);
    }
  }
  held.drag_modifiers = std::move(kept);
  held.drag_button.reset();
  // Other keys may still be down, in which case the owner must remain.
  if (held.keys.empty()) held.keyboard_owner.reset();
  if (!held.drag_modifiers.empty()) return std::unexpected(std::string("native modifier release incomplete"));
  return {};
}

// --- InputLifecycle ---

InputLifecycle::InputLifecycle(std::shared_ptr<backend::InputBackend> backend,
                               std::optional<boost::asio::any_io_executor> executor)
    : backend_(std::move(backend)), executor_(std::move(executor)) {}

std::shared_ptr<InputLifecycle> InputLifecycle::get_or_create(
    AppState& state, std::optional<boost::asio::any_io_executor> executor) {
  std::lock_guard lock(state.input_lifecycle_mutex);
  // The first caller's executor is kept for good; one passed later is ignored.
  if (!state.input_lifecycle)
    state.input_lifecycle = std::make_shared<InputLifecycle>(state.input_backend, executor);
  return state.input_lifecycle;
}

std::shared_ptr<InputLifecycle> InputLifecycle::existing(AppState& state) {
  std::lock_guard lock(state.input_lifecycle_mutex);
  return state.input_lifecycle;
}

void InputLifecycle::request_cleanup() {
  // Counted before the flag is tested, so a cleanup task that is already running can notice this
  // request.
  cleanup_requests_.fetch_add(1, std::memory_order_seq_cst);
  if (cleanup_scheduled_.exchange(true)) return;
  if (!executor_) {
    cleanup_scheduled_.store(false);
    logging::log_error("Native input cleanup unavailable: no asynchronous run time is present");
    return;
  }
  // The task owns a reference, so the lifecycle outlives its callers until the cleanup is done.
  auto self = shared_from_this();
  auto task = [self]() -> boost::asio::awaitable<void> { co_await self->run_cleanup_task(); };
  async::spawn(*executor_, std::move(task), "input-cleanup");
}

boost::asio::awaitable<void> InputLifecycle::run_cleanup_task() {
  for (;;) {
    // Read before the cleanup starts. Say it is 5 and a request raises it to 6 meanwhile, finding
    // the flag set and starting no task; afterwards 6 differs from 5 and the loop runs again. If
    // another request has set the flag by then, the exchange fails and this task ends in favour of
    // the new one.
    const auto observed = cleanup_requests_.load(std::memory_order_seq_cst);
    co_await cleanup(std::nullopt);
    cleanup_scheduled_.store(false);
    bool expected = false;
    if (cleanup_requests_.load(std::memory_order_seq_cst) != observed &&
        cleanup_scheduled_.compare_exchange_strong(expected, true))
      continue;
    co_return;
  }
}

// Handles the mouse first and then the keyboard, each under its own lane, which is given back
// before the next is requested. A cleanup thus holds at most one lane and cannot deadlock with a
// dispatch that takes both.
boost::asio::awaitable<void> InputLifecycle::cleanup(std::optional<std::uint64_t> target) {
  auto self = shared_from_this();
  {
    auto permit = co_await mouse_lane_.acquire();
    auto job = [self, target] {
      std::lock_guard lock(self->held_mutex_);
      auto& held = self->held_;
      // The result can be ignored because whatever stayed down is still recorded for the next
      // cleanup.
      if (held.mouse_owner && released_by_cleanup(*held.mouse_owner, target, self->shutting_down()))
        (void)release_mouse(held, *self->backend_);
    };
    bool failed = false;
    try {
      co_await async::run_blocking(std::move(job));
    } catch (...) {
      // A failed mouse job is only noted, so the keyboard phase still gets its turn.
      failed = true;
    }
    if (failed) logging::log_error("Native mouse cleanup task failed; ownership retained");
  }
  {
    auto permit = co_await keyboard_lane_.acquire();
    auto job = [self, target] {
      std::lock_guard lock(self->held_mutex_);
      auto& held = self->held_;
      const bool owner_released =
          held.keyboard_owner && released_by_cleanup(*held.keyboard_owner, target, self->shutting_down());
      // Left-over drag modifiers are enough by themselves, even with a live owner; release_keys
      // then lifts all the held keys, not just those modifiers.
      if (owner_released || !held.drag_modifiers.empty()) (void)release_keys(held, *self->backend_);
    };
    bool failed = false;
    try {
      co_await async::run_blocking(std::move(job));
    } catch (...) {
      failed = true;
    }
    if (failed) logging::log_error("Native keyboard cleanup task failed; ownership retained");
  }
}

namespace {

// Runs a cleanup as its own task so that a hung phase does not hold the caller
// past the limit; true when it ended in time.
boost::asio::awaitable<bool> cleanup_within(std::shared_ptr<InputLifecycle> lc,
                                            std::optional<std::uint64_t> target) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = [lc, target]() -> boost::asio::awaitable<void> { co_await lc->cleanup(target); };
  auto task = async::spawn(executor, std::move(body), "input-cleanup-bounded");
  auto outcome = co_await async::first_of(task.join(), async::sleep_for(kCleanupLimit));
  // Index 0 is the finished cleanup, index 1 the timer.
  co_return outcome.index() == 0;
}

}  // namespace

boost::asio::awaitable<void> InputLifecycle::finish_connection(std::shared_ptr<AppState> state,
                                                               std::uint64_t connection_id) {
  auto lc = existing(*state);
  if (!lc) co_return;
  const bool ended = co_await cleanup_within(lc, connection_id);
  if (!ended) {
    logging::log_error("Native input connection cleanup timed out; ownership retained");
    // This follow-up has no target, so it takes the connection's input once its owner counts as
    // stale.
    lc->request_cleanup();
  }
}

boost::asio::awaitable<void> InputLifecycle::finish_shutdown(std::shared_ptr<AppState> state) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Created if need be, so that the shutdown mark has a place to live even when no input has
  // arrived yet.
  auto lc = get_or_create(*state, executor);
  // Must precede the cleanups, because the mark is what lets them release live owners too.
  lc->begin_shutdown();
  lc->request_cleanup();
  const bool ended = co_await cleanup_within(lc, std::nullopt);
  if (!ended)
    logging::log(logging::Level::Error, "virelant_server::input::lifecycle",
                 "Native input shutdown cleanup timed out; ownership retained");
}

// --- dispatch ---

boost::asio::awaitable<void> dispatch(std::shared_ptr<AppState> state, std::string session_token,
                                      std::uint64_t connection_id, session::InputMessage message,
                                      std::optional<device::input_debug::ClickDiagnostic> diagnostic,
                                      rate::ConnState& conn_state, rate::RateLimits limits,
                                      bool session_check, std::int32_t origin_x, std::int32_t origin_y) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto lc = InputLifecycle::get_or_create(*state, executor);
  std::optional<Owner> owner;
  if (state->roster) {
    auto roster = session::lock_roster(*state);
    // Session and connection must both match, so a second connection of the Controller's session
    // cannot act for the first. Authority and generation are captured under the roster lock, and a
    // later role change makes this owner stale.
    if (!roster->quarantined && roster->controller_session_id == session_token) {
      for (const auto& entry : roster->sessions) {
        if (entry.session_key != session_token || entry.connection_id != connection_id) continue;
        entry.authority->bind_input(lc);
        owner = Owner{entry.authority, std::make_shared<std::atomic<bool>>(false), connection_id,
                      entry.authority->role_work_generation()};
        break;
      }
    }
  }
  if (!owner) co_return;  // not the Controller: dropped without an answer

  Lane& lane = is_mouse_type(message.type) ? lc->mouse_lane() : lc->keyboard_lane();
  auto permit = co_await lane.acquire();
  // Armed once the lane is held; from here on, an exception or a destroyed coroutine marks the
  // owner abandoned.
  Completion completion(lc, *owner);
  const logging::Cause cause = conn_state.cause();
  Work work{std::move(message),
            std::move(diagnostic),
            std::move(conn_state),
            limits,
            session_token,
            state,
            lc,
            *owner,
            session_check,
            origin_x,
            origin_y,
            false};
  // The real rate state has moved into the work, so the caller's reference gets a usable stand-by
  // until the result brings the real one back. The cause was copied beforehand for this.
  conn_state = rate::ConnState(rate::Clock::now(), cause);
  bool task_failed = false;
  std::optional<WorkResult> result;
  try {
    auto job = [w = std::move(work)]() mutable { return run_work(std::move(w), false); };
    result = co_await async::run_blocking(std::move(job));
    // Required before both lanes are taken: a lane cannot be acquired twice, and keeping this one
    // would make the dispatch wait for itself.
    permit.release();
    if (!result->finished) {
      // Mouse before keyboard is the fixed order; two dispatches taking them in opposite orders
      // could block each other. Both permits last until the second run is over.
      auto mouse = co_await lc->mouse_lane().acquire();
      auto keyboard = co_await lc->keyboard_lane().acquire();
      auto again = [w = std::move(*result->work)]() mutable { return run_work(std::move(w), true); };
      result = co_await async::run_blocking(std::move(again));
    }
  } catch (...) {
    task_failed = true;
  }
  if (task_failed || !result || !result->rate_state) {
    logging::log_error("Native input transaction task failed; connection revoked");
    // The worker may have stopped at an unknown point with input down, so the connection loses its
    // authority.
    owner->authority->revoke_with_scope(false);
    co_return;  // the armed completion marks the owner abandoned
  }
  conn_state = std::move(*result->rate_state);
  completion.disarm();
}

}  // namespace virelant::device::input::lifecycle
