#pragma once
// Login items: the broker's per-user login item, the older per-user login
// item of the agent itself, and the reboot helper's system daemon. One
// interface for the three; the desktop reads each item's raw status and
// registers or removes it.
//
// Raw status: 0 not registered, 1 enabled, 2 registered but waiting for the
// user (on Linux: the user disabled the autostart entry), 3 not found (the
// item's program is not in the application bundle); any other value means
// the status could not be read.
//
// Implementations: XdgLoginItems (XDG autostart entries that also start and
// stop the broker as a service manager would), FakeLoginItems (in memory,
// for unit tests) and RegistryLoginItems (test builds: items listed in a
// registry file are served from it, the rest from the real layer).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::platform::login_items {

enum class Item { Broker, LegacyAgent, RebootDaemon };

inline constexpr std::uint32_t kNotRegistered = 0;
inline constexpr std::uint32_t kEnabled = 1;
inline constexpr std::uint32_t kRequiresApproval = 2;
inline constexpr std::uint32_t kNotFound = 3;
// What the Linux layer answers for a status it cannot read.
inline constexpr std::uint32_t kUnreadable = 4;

// "broker", "agent", "reboot".
std::string_view item_key(Item item);
std::optional<Item> item_from_key(std::string_view key);
// The item's label, e.g. "com.virelant.background-broker".
std::string_view item_label(Item item);

// A refused register or unregister, with the system's description of why
// when it gave one.
struct Failure {
  std::optional<std::string> description;
  bool operator==(const Failure&) const = default;
};
using Outcome = std::expected<void, Failure>;

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual std::uint32_t status(Item item) = 0;
  virtual Outcome register_item(Item item) = 0;
  // Unregisters without looking at the status first.
  virtual Outcome unregister_item(Item item) = 0;
  // Shows the user where login items are switched on and off. Never fails
  // visibly: a viewer that does not open is not reported.
  virtual void open_settings() = 0;
};

// The broker item's unregister: nothing to do (and the layer is not asked)
// while it is not registered.
Outcome unregister_broker(LoginItems& items);

}  // namespace virelant::platform::login_items
