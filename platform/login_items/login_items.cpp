/*
 * Translates login items to and from their short keys, gives their labels, and removes the
 * broker's item through whichever layer it is handed.
 */
#include "platform/login_items/login_items.hpp"

namespace virelant::platform::login_items {

std::string_view item_key(Item item) {
  switch (item) {
    case Item::Broker:
      return "broker";
    case Item::LegacyAgent:
      return "agent";
    case Item::RebootDaemon:
      return "reboot";
  }
  // Reached only by a value outside the enum, which is then treated as the broker.
  return "broker";
}

std::optional<Item> item_from_key(std::string_view key) {
  for (const Item item : {Item::Broker, Item::LegacyAgent, Item::RebootDaemon}) {
    if (item_key(item) == key) return item;
  }
  return std::nullopt;
}

std::string_view item_label(Item item) {
  switch (item) {
    case Item::Broker:
      return "com.virelant.background-broker";
    case Item::LegacyAgent:
      return "com.virelant.agent";
    case Item::RebootDaemon:
      return "com.virelant.reboot-helper";
  }
  return "com.virelant.background-broker";
}

Outcome unregister_broker(LoginItems& items) {
  // Only status 0 skips the call; not found or unreadable still goes to the layer.
  if (items.status(Item::Broker) == kNotRegistered) return {};
  return items.unregister_item(Item::Broker);
}

}  // namespace virelant::platform::login_items
