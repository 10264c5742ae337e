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
    // the host's name is seen first, it never registers. Connected already, the bus comes first.
    tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (icon) add_to_icon_search_path(icon_directory);
    tray->indicator_ = icon ? app_indicator_new_with_path(indicator_id, icon_name,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_directory.c_str())
                            : app_indicator_new(indicator_id, theme_icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (bus_ != nullptr) g_object_unref(bus_);
    if (menu_ != nullptr) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

}  // namespace kestrovane::desktop::shell
