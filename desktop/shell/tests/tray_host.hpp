#pragma once
// A tray as a desktop panel runs it, for the shell's tests: a private D-Bus session bus, and a
// StatusNotifier watcher and host on it that learns of the program's tray icon and drives its
// menu through the com.canonical.dbusmenu interface, as a user's clicks do.

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovane::desktop::shell::testing {

// A D-Bus session bus of its own; DBUS_SESSION_BUS_ADDRESS points at it while it lives. Start it
// before anything in the process touches the session bus.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t daemon_ = -1;
    std::string address_;
};

struct TrayMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string shortcut;  // empty when the item has none
};

// Waits for replies and registrations by running the calling thread's default GLib main context,
// so that a tray in the same process keeps answering.
class FakeTrayHost {
public:
    // The host turns away the first `refusals` icons that ask to register, as a busy host may.
    explicit FakeTrayHost(const std::string& bus_address, int refusals = 0);
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // Waits for a tray icon to register; false when none did in time.
    bool wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // A property of the registered icon's org.kde.StatusNotifierItem interface, as text.
    std::optional<std::string> item_property(const std::string& name);

    // The icon's menu, top level only, in order.
    std::vector<TrayMenuEntry> menu();

    // Clicks the item with that label once it is in the menu; false when it does not come, or the
    // tray refused the event.
    bool click(const std::string& label);

    // The error of the last call to the icon or the bus that failed, as D-Bus tells it.
    const std::string& last_error() const { return last_error_; }

private:
    GVariant* call(const std::string& destination, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* parameters);

    GDBusConnection* connection_ = nullptr;
    guint owner_id_ = 0;
    guint registration_id_ = 0;
    std::string item_service_;
    std::string item_path_;
    int refusals_left_ = 0;
    std::string last_error_;
};

}  // namespace kestrovane::desktop::shell::testing
