#pragma once
// Background Startup Turn On (clear the way, register the broker login item)
// and Turn Off (unregister it, then confirm that no broker and no background
// agent remain). Neither signals a process itself, and neither changes the
// saved preference.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/services.hpp"

namespace virelant::supervision {

struct TurnOffFailure {
  std::string stage;
  std::string reason;
  bool operator==(const TurnOffFailure&) const = default;
};

// Turn On; the error is a reason code. Holds the launch lock throughout and
// journal.lock from the vacancy check on.
boost::asio::awaitable<std::expected<void, std::string>> enroll_or_register(const Services& services,
                                                                            const Committed& committed);

// Registers the broker item; "macos_registration_failed" unless the call
// succeeds and the item then reads enabled or waiting for approval.
std::expected<void, std::string> register_explicitly(const Services& services, const Committed& committed);

// Turn Off. The caller must not hold journal.lock.
boost::asio::awaitable<std::expected<void, TurnOffFailure>> disable_detailed(const Services& services,
                                                                             const Committed& committed);

}  // namespace virelant::supervision
