#pragma once
// The notification-area icon with its menu of three items, on libayatana-appindicator: desktops
// with a StatusNotifier host show it and drive its menu over D-Bus, others get an XEmbed icon.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;

namespace kestrovane::desktop::shell {

struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};

// In menu order.
inline constexpr TrayMenuItem tray_menu_items[] = {
    {"show", "显示 Kestrovane"},
    {"toggle", "启动/停止接收"},
    {"quit", "退出"},
};

// An icon as straight-alpha RGBA rows from the top.
struct TrayIconImage {
    std::span<const std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

class Tray {
public:
    using MenuHandler = std::function<void(std::string_view item_id)>;

    // Builds the icon and its menu; `on_menu_event` gets the identifier of each chosen item, on
    // the UI thread. The icon is written as a PNG file into `icon_directory` (a private folder
    // of this user), where tray hosts read it; without an image the icon is the program's own
    // from the icon theme. On the UI thread.
    static std::expected<std::unique_ptr<Tray>, std::string> create(const std::optional<TrayIconImage>& icon,
                                                                    const std::filesystem::path& icon_directory,
                                                                    MenuHandler on_menu_event);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Returns once all that the icon has sent on the session bus has left the process, its answer
    // to the tray host's last click among them. The process ends without closing its connections,
    // and what it has not written by then is lost. On the UI thread.
    void flush() const;

private:
    Tray() = default;
    void make_indicator();
    void check_registration_soon();
    void cancel_registration_check();

    GDBusConnection* bus_ = nullptr;  // null without a session bus: the icon then goes to the XEmbed tray
    std::optional<std::filesystem::path> icon_directory_;  // set when the icon is our own file
    AppIndicator* indicator_ = nullptr;
    int indicators_made_ = 0;
    bool registered_ = false;  // the tray host took the current indicator
    unsigned host_watch_ = 0;
    unsigned registration_check_ = 0;
    GtkWidget* menu_ = nullptr;
    MenuHandler on_menu_event_;
};

}  // namespace kestrovane::desktop::shell
