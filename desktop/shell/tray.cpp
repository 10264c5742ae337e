#include "desktop/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

namespace kestrovane::desktop::shell {
namespace {

constexpr const char* indicator_id = "kestrovane";
constexpr const char* icon_name = "kestrovane-tray";
// The name the desktop entry installs the program's icon under.
constexpr const char* theme_icon_name = "kestrovane";
constexpr const char* tray_host_name = "org.kde.StatusNotifierWatcher";
// How long a tray host may take to accept the icon before the indicator is made anew, and how
// many indicators are made before a host that takes none is left alone.
constexpr unsigned registration_grace_seconds = 3;
constexpr int most_indicators = 5;

std::expected<void, std::string> write_icon(const TrayIconImage& icon, const std::filesystem::path& file) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        return std::unexpected(std::string("the tray icon's pixels do not match its size"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (saved) return {};
    std::string text = fmt::format("cannot write the tray icon {}: {}", file.native(), error->message);
    g_clear_error(&error);
    return std::unexpected(std::move(text));
}

// Without a tray host the indicator shows a GtkStatusIcon instead, and each time it updates that
// icon it looks for the icon folder in the default icon theme's search path. libayatana-appindicator
// (0.5.92) reads past the end of that list when the folder is not in it, until it meets a word that
// is not null: garbage in a normal build, a crash where the heap's neighbours are zero (as under
// AddressSanitizer). With the folder in the list its search ends inside it.
void add_to_icon_search_path(const std::filesystem::path& directory) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = directory.native() == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, directory.c_str());
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const std::optional<TrayIconImage>& icon,
                                                               const std::filesystem::path& icon_directory,
                                                               MenuHandler on_menu_event) {
    if (icon) {
        if (auto written = write_icon(*icon, icon_directory / (std::string(icon_name) + ".png")); !written) {
            return std::unexpected(written.error());
        }
    }
    std::unique_ptr<Tray> tray(new Tray());
    tray->on_menu_event_ = std::move(on_menu_event);

    tray->menu_ = gtk_menu_new();
    g_object_ref_sink(tray->menu_);
    for (const auto& item : tray_menu_items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        g_object_set_data(G_OBJECT(widget), "kestrovane-item-id", const_cast<char*>(item.id.data()));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
                             const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "kestrovane-item-id"));
                             static_cast<Tray*>(self)->on_menu_event_(id);
                         }),
                         tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    }
    gtk_widget_show_all(tray->menu_);

    // The indicator asks for the session bus and watches for a tray host at the same time; when
    // the host's name is seen first, it never registers. Connected already, the bus mostly comes
    // first; when it still does not, the check below makes the indicator again.
    tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (icon) {
        tray->icon_directory_ = icon_directory;
        add_to_icon_search_path(icon_directory);
    }
    tray->make_indicator();
    if (tray->bus_ != nullptr) {
        tray->host_watch_ = g_bus_watch_name_on_connection(
            tray->bus_, tray_host_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<Tray*>(self)->check_registration_soon();
            },
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->cancel_registration_check(); },
            tray.get(), nullptr);
    }
    return tray;
}

// An indicator that missed its bus keeps a reference it leaked, and with it its objects on the
// bus under its id: each later one in the process takes an id of its own.
void Tray::make_indicator() {
    static int made_in_process = 0;
    if (indicator_ != nullptr) {
        // It may outlive the tray, and register once a host appears again: passive, it is not shown.
        g_signal_handlers_disconnect_by_data(indicator_, this);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    registered_ = false;
    const std::string id =
        made_in_process == 0 ? std::string(indicator_id) : fmt::format("{}-{}", indicator_id, made_in_process);
    ++made_in_process;
    ++indicators_made_;
    indicator_ = icon_directory_ ? app_indicator_new_with_path(id.c_str(), icon_name,
                                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                               icon_directory_->c_str())
                                 : app_indicator_new(id.c_str(), theme_icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean registered, gpointer self) {
                         static_cast<Tray*>(self)->registered_ = registered != FALSE;
                     }),
                     this);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// While a tray host is present and the indicator has not registered with it, the indicator is
// made anew every few seconds: a new one asks for the bus that is there by now, and offers itself
// again to a host that turned it away.
void Tray::check_registration_soon() {
    if (registration_check_ != 0) return;
    registration_check_ = g_timeout_add_seconds(
        registration_grace_seconds,
        [](gpointer self) -> gboolean {
            auto* tray = static_cast<Tray*>(self);
            tray->registration_check_ = 0;
            if (!tray->registered_ && tray->indicators_made_ < most_indicators) {
                tray->make_indicator();
                tray->check_registration_soon();
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void Tray::cancel_registration_check() {
    if (registration_check_ != 0) g_source_remove(registration_check_);
    registration_check_ = 0;
}

void Tray::flush() const {
    if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

Tray::~Tray() {
    cancel_registration_check();
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    if (indicator_ != nullptr) {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_unref(indicator_);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
    if (menu_ != nullptr) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

}  // namespace kestrovane::desktop::shell
