#pragma once
// Accessibility over AT-SPI 2, the accessibility bus of Linux desktops.
//
// Trust is the session's accessibility switch: the IsEnabled property of
// org.a11y.Status that the bus launcher (org.a11y.Bus) keeps on the session
// bus. It is read, never written, at every trust check; a session without
// the launcher, or whose accessibility bus cannot be reached, counts as
// switched off.
//
// The bus has no question for "which element has the focus": once trusted,
// a thread of this layer ("virelant-atspi") follows the focus events
// (object:state-changed:focused, focus:) with a GLib main loop of its own,
// and keeps the element that gained the focus last; at its start, and while
// no element is known, it searches the active windows for a focused one.
// Any application may answer anything, so that search is bounded: so many
// windows per application, so long per application and in all, an
// application left at its first failed answer; it runs between reads,
// which never wait for more than a slice of it.
// Every AT-SPI call of the process is made on that thread (libatspi keeps
// one connection per process and is not thread-safe); a read waits for it.
// Offsets, counts and boxes that an application answers are taken only
// when they fit 32-bit offsets and coordinates (reported_numbers.hpp).
//
// Reads map to AT-SPI as follows. Roles: an element with the text
// interface and the editable state is "AXTextField" with the single-line
// state and "AXTextArea" otherwise; a password text is "AXTextField" with
// the subrole "AXSecureTextField"; a combo box is "AXComboBox"; anything
// else "AXUnknown". The selected range is the caret offset, or the first
// selection when the caret is at one of its ends. Lines are the toolkit's
// display lines (the text interface's line granularity), counted from the
// first; a caret more than 100 lines down has no line number. Rectangles
// are range extents in screen coordinates, which on X11 are root window
// pixels; an empty range is the zero-width box at its offset. The
// messaging timeout is the method-call timeout of every AT-SPI call.
//
// Limits: libatspi binds the process to the accessibility bus it finds
// first; an accessibility bus that goes away (its launcher restarted) is
// not joined again until the agent restarts.
#include <memory>
#include <optional>
#include <string>

#include "platform/accessibility/accessibility.hpp"

namespace virelant::platform::accessibility {

// The session bus of this process's environment: DBUS_SESSION_BUS_ADDRESS,
// else the user bus socket "bus" in XDG_RUNTIME_DIR; nothing without either.
std::optional<std::string> session_bus_address_from_environment();

// Accessibility whose trust is the switch on the session bus at
// `session_bus_address`; without an address it is never trusted.
std::shared_ptr<Accessibility> atspi_accessibility(std::optional<std::string> session_bus_address);

}  // namespace virelant::platform::accessibility
