#include "desktop/shell/window_fitting.hpp"

#include "desktop/window_fit.hpp"
#include "native/media/platform/x11.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdint>

namespace kestrovane::desktop::shell {
namespace {

// The scale of the monitor as this X server reports it: Xft.dpi over 96, as the media windows
// take it.
double monitor_scale(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return 1.0;
    return media::x11::dpi(gdk_x11_display_get_xdisplay(display)) / 96.0;
}

// GTK's sizes are logical pixels: physical ones divided by the window's integer scale, rounded
// down so that the window stays inside.
int to_logical(std::uint32_t physical, int gdk_scale) {
    return std::max(1, static_cast<int>(physical / static_cast<std::uint32_t>(gdk_scale)));
}

}  // namespace

void fit_window_to_monitor(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window == nullptr) return;
    constexpr auto left_alone = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    if ((gdk_window_get_state(gdk_window) & left_alone) != 0) return;

    GdkDisplay* display = gdk_window_get_display(gdk_window);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    if (monitor == nullptr) return;
    const int gdk_scale = gdk_window_get_scale_factor(gdk_window);
    // GDK reads _NET_WORKAREA for the monitor that holds it and the whole monitor elsewhere.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return;
    const WorkArea work{area.x * gdk_scale, area.y * gdk_scale, static_cast<std::uint32_t>(area.width * gdk_scale),
                        static_cast<std::uint32_t>(area.height * gdk_scale)};

    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk_window, &outer);
    const int inner_width = gdk_window_get_width(gdk_window);
    const int inner_height = gdk_window_get_height(gdk_window);
    if (inner_width <= 0 || inner_height <= 0 || outer.width < 0 || outer.height < 0) return;
    const auto inner_w = static_cast<std::uint32_t>(inner_width * gdk_scale);
    const auto inner_h = static_cast<std::uint32_t>(inner_height * gdk_scale);

    const WindowFit fit = compute_window_fit(work, outer.x * gdk_scale, outer.y * gdk_scale,
                                             static_cast<std::uint32_t>(outer.width * gdk_scale),
                                             static_cast<std::uint32_t>(outer.height * gdk_scale), inner_w, inner_h,
                                             monitor_scale(display));

    GdkGeometry hints{};
    hints.min_width = to_logical(fit.min_width, gdk_scale);
    hints.min_height = to_logical(fit.min_height, gdk_scale);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (fit.width != inner_w || fit.height != inner_h) {
        gtk_window_resize(window, to_logical(fit.width, gdk_scale), to_logical(fit.height, gdk_scale));
    }
    if (fit.x != outer.x * gdk_scale || fit.y != outer.y * gdk_scale) {
        // Under the default north-west gravity GTK places the frame's corner there.
        gtk_window_move(window, fit.x / gdk_scale, fit.y / gdk_scale);
    }
}

}  // namespace kestrovane::desktop::shell
