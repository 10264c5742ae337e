/*
 * Runs the process's wall on a thread of its own, which alone uses its X connection. make_wall
 * creates the top-level window with a close button and a drop indicator as children, and the
 * WallWindow then loops over X events and over messages that tile threads post into the Wall's
 * mailbox. Tile messages change the WallLayout; fit_window then resizes the window to the new
 * content and place_windows moves every tile and the close button into the client area.
 * get_or_create_wall starts that thread once and waits on a promise for the Wall pointer. The two
 * free functions run on tile threads with their own connections.
 */
#include "native/media/wall_window.hpp"

#include "native/media/media_log.hpp"
#include "native/media/platform/text.hpp"
#include "native/media/platform/x11.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace kestrovane::media {
namespace {

// UTF-8 title, set through set_top_level_properties; the tests read it back from _NET_WM_NAME.
constexpr std::string_view wall_title = "Kestrovane \xC2\xB7 AirPlay";
constexpr std::string_view close_text = "\xC3\x97";  // ×

// Owns the wall's display connection and windows and is touched only by the wall thread; the Wall
// member is the part other threads reach, through its mailbox.
class WallWindow {
public:
    WallWindow(x11::DisplayPtr display, Window window, Window button, Window indicator)
        : display_(std::move(display)),
          d_(display_.get()),
          window_(window),
          button_(button),
          indicator_(indicator),
          dpi_(x11::dpi(d_)),
          gc_(XCreateGC(d_, button, 0, nullptr)),
          font_(d_, scale_to_dpi(tile_label_font_px, dpi_)),
          wall_(window) {}

    Wall& wall() { return wall_; }

    // Xlib may already hold events read from the socket, so the queue is drained with XPending
    // before blocking. The wait returns when either the X connection or the mailbox's descriptor
    // becomes readable.
    [[noreturn]] void run() {
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent event;
                XNextEvent(d_, &event);
                handle(event);
            }
            for (const auto& message : wall_.mailbox().take_all()) handle(message);
            x11::wait_for_input(d_, wall_.mailbox().fd());
        }
    }

private:
    void handle(const XEvent& event) {
        // Closing through the window manager only hides the wall; its tiles and their sessions
        // stay.
        if (x11::is_delete_request(d_, event)) {
            hide();
        } else if (event.type == ConfigureNotify && event.xconfigure.window == window_) {
            const Size size{event.xconfigure.width, event.xconfigure.height};
            // ConfigureNotify also arrives for plain moves; only a real change of client size
            // places the windows again.
            if (size != client_) {
                client_ = size;
                place_windows();
            }
        } else if (event.type == Expose && event.xexpose.window == button_ && event.xexpose.count == 0) {
            paint_button();
        } else if (event.type == ButtonPress && event.xbutton.window == button_ && event.xbutton.button == Button1) {
            button_pressed_ = true;
        } else if (event.type == ButtonRelease && event.xbutton.window == button_ && event.xbutton.button == Button1) {
            // A click: pressed and released over the button.
            const Rect r = wall_close_button(client_.width, dpi_);
            // Coordinates are relative to the button. The implicit grab delivers the release to
            // the button even when the pointer has left it, so a release outside cancels the
            // click.
            const bool inside = event.xbutton.x >= 0 && event.xbutton.y >= 0 && event.xbutton.x < r.width() &&
                                event.xbutton.y < r.height();
            if (button_pressed_ && inside) hide();
            button_pressed_ = false;
        } else if (event.type == ButtonPress && event.xbutton.window == window_ && event.xbutton.button == Button1 &&
                   wall_caption_hit({event.xbutton.x, event.xbutton.y}, client_.width, dpi_)) {
            // Drops the implicit grab taken by the press, so that the move begun next can take the
            // pointer.
            XUngrabPointer(d_, event.xbutton.time);
            x11::begin_move(d_, window_, {event.xbutton.x_root, event.xbutton.y_root}, event.xbutton.button);
        }
    }

    void handle(const WallMessage& m) {
        switch (m.kind) {
            case WallMessage::Kind::TileSize: {
                // A stale message about a tile that is already destroyed, or is no child of this
                // wall, is dropped.
                if (!is_child(m.tile)) return;
                // The content size before the change lets fit_window tell whether the content
                // changed and whether the wall was empty before.
                const double ow = layout_.content_w;
                const double oh = layout_.content_h;
                layout_.add_or_update_tile(m.tile, static_cast<std::uint32_t>(m.a), static_cast<std::uint32_t>(m.b));
                fit_window(ow, oh);
                return;
            }
            case WallMessage::Kind::TileRemoved: {
                const double ow = layout_.content_w;
                const double oh = layout_.content_h;
                layout_.remove_tile(m.tile);
                fit_window(ow, oh);
                return;
            }
            case WallMessage::Kind::TileDrag:
            case WallMessage::Kind::TileDrop:
                drag_or_drop(m);
                return;
            case WallMessage::Kind::TileDragCancel:
                XUnmapWindow(d_, indicator_);
                return;
            case WallMessage::Kind::BeginMove:
                x11::begin_move(d_, window_, {m.a, m.b}, static_cast<unsigned>(m.c));
                return;
            case WallMessage::Kind::Focus:
                x11::bring_to_front(d_, window_);
                return;
        }
    }

    bool is_child(Window tile) {
        // A tile destroyed by its own thread makes XQueryTree fail with BadWindow; the trap
        // catches it and the answer is false.
        x11::ErrorTrap trap(d_);
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        const bool ok = XQueryTree(d_, tile, &root, &parent, &children, &count) != 0;
        if (children != nullptr) XFree(children);
        return trap.sync_ok() && ok && parent == window_;
    }

    void drag_or_drop(const WallMessage& m) {
        // The screen point becomes client coordinates and then layout units, by removing the
        // offset and dividing by the scale.
        const Point p = x11::to_client(d_, window_, {m.a, m.b});
        // The scale is zero while the wall is empty; this also keeps the division above it from
        // dividing by zero.
        if (!(layout_.scale > 0)) return;
        // With k = dpi / (scale · 96), the bands are 18 and 3 screen pixels at any scale. For
        // example, at 96 dpi and scale 0.75, k ≈ 1.33, so the bottom band is 24 layout units.
        const double k = dpi_ / (layout_.scale * 96.0);
        const DropTarget target = layout_.drop_target((p.x - layout_.offset_x) / layout_.scale,
                                                      (p.y - layout_.offset_y) / layout_.scale, 18 * k, 3 * k);
        if (m.kind == WallMessage::Kind::TileDrag && target.valid) {
            const Rect r = layout_.indicator_rect(target);
            // X rejects windows of zero width or height, hence the minimum of 1.
            XMoveResizeWindow(d_, indicator_, r.left, r.top, static_cast<unsigned>(std::max(1, r.width())),
                              static_cast<unsigned>(std::max(1, r.height())));
            XMapRaised(d_, indicator_);
            return;
        }
        // A drag with no valid target, and every drop, hides the indicator.
        XUnmapWindow(d_, indicator_);
        if (m.kind == WallMessage::Kind::TileDrop && target.valid) {
            const double ow = layout_.content_w;
            const double oh = layout_.content_h;
            layout_.move_tile(m.tile, target);
            fit_window(ow, oh);
        }
    }

    void place_windows() {
        // The layout computes scale and offsets for the current client size before any tile
        // rectangle is read.
        layout_.place(client_);
        // A tile may vanish at any moment (its thread destroys it before the wall hears of it).
        x11::ErrorTrap trap(d_);
        for (const auto& row : layout_.rows) {
            for (const auto& t : row) {
                const Rect r = layout_.tile_rect(t);
                // A tile with no video size yet, or one that rounds to nothing, is unmapped
                // instead of placed.
                if (t.w != 0 && r.width() > 0 && r.height() > 0) {
                    XMoveResizeWindow(d_, t.tile, r.left, r.top, static_cast<unsigned>(r.width()),
                                      static_cast<unsigned>(r.height()));
                    XMapWindow(d_, t.tile);
                } else {
                    XUnmapWindow(d_, t.tile);
                }
            }
        }
        const Rect b = wall_close_button(client_.width, dpi_);
        XMoveResizeWindow(d_, button_, b.left, b.top, static_cast<unsigned>(b.width()),
                          static_cast<unsigned>(b.height()));
        // Raised so that the close button stays above the tiles that may overlap the top-right
        // corner.
        XRaiseWindow(d_, button_);
    }

    void fit_window(double old_w, double old_h) {
        XUnmapWindow(d_, indicator_);
        // With no content left the wall hides but keeps its window for the next tile.
        if (layout_.content_w == 0 || layout_.content_h == 0) {
            hide();
            return;
        }
        const bool content_changed = layout_.content_w != old_w || layout_.content_h != old_h;
        // The user's resizing follows the new content also while the wall is maximised or
        // minimised; set before the resize, so that a window manager never fits it to the old one.
        if (content_changed) set_aspect_hint();
        // A maximised or minimised wall keeps its size, and place_windows fits the content inside
        // it. For example, 2560 × 720 in 960 × 540 gives scale 0.375 and a 270-pixel-high band
        // centred at y = 135.
        if (content_changed && !x11::is_maximised(d_, window_) && !x11::is_minimised(d_, window_)) {
            const x11::WindowGeometry g = x11::window_geometry(d_, window_);
            const Rect r = wall_fit_rect(layout_, old_w, old_h, g.outer, g.client, x11::work_area(d_), dpi_);
            x11::move_resize_outer(d_, window_, r, g.frame);
        }
        // Without a window manager the new size holds at once; with one, its ConfigureNotify
        // places the tiles again.
        client_ = x11::client_size(d_, window_);
        place_windows();
        // Old width 0 means the wall was empty, so it is shown. A size change while it is hidden
        // leaves it hidden.
        if (old_w == 0) XMapRaised(d_, window_);
        XFlush(d_);
    }

    // The user's resizing keeps the content's aspect ratio.
    void set_aspect_hint() {
        XSizeHints* hints = XAllocSizeHints();
        if (hints == nullptr) return;
        hints->flags = PAspect;
        // The ratio is the content size as it stands, unreduced, e.g. 2560 : 720.
        hints->min_aspect.x = hints->max_aspect.x = static_cast<int>(layout_.content_w);
        hints->min_aspect.y = hints->max_aspect.y = static_cast<int>(layout_.content_h);
        XSetWMNormalHints(d_, window_, hints);
        XFree(hints);
    }

    // Only hides; tiles, layout and the mailbox stay, and Focus shows the wall again.
    void hide() { x11::hide(d_, window_); }

    void paint_button() {
        // The size follows the current client width, as in place_windows, so painting matches the
        // button's placement.
        const Rect r = wall_close_button(client_.width, dpi_);
        const Rect box{0, 0, r.width(), r.height()};
        XSetForeground(d_, gc_, x11::pixel(225, 225, 225));
        XFillRectangle(d_, button_, gc_, 0, 0, static_cast<unsigned>(box.width()), static_cast<unsigned>(box.height()));
        XSetForeground(d_, gc_, x11::pixel(173, 173, 173));
        XDrawRectangle(d_, button_, gc_, 0, 0, static_cast<unsigned>(std::max(0, box.width() - 1)),
                       static_cast<unsigned>(std::max(0, box.height() - 1)));
        font_.draw_centred(button_, box, close_text, {0, 0, 0});
        XFlush(d_);
    }

    x11::DisplayPtr display_;
    Display* d_;
    Window window_;
    Window button_;
    Window indicator_;
    std::int32_t dpi_;
    GC gc_;
    platform::TextPainter font_;
    Wall wall_;
    WallLayout layout_;
    // Matches the 960 × 600 size the window is created with, until the first ConfigureNotify or
    // fit_window.
    Size client_{960, 600};
    // Set by a Button1 press on the close button and cleared by each release there, so only a
    // press and release over it counts as a click.
    bool button_pressed_ = false;
};

// Makes the wall window with its close button and drop indicator; null when it cannot.
std::unique_ptr<WallWindow> make_wall() {
    x11::DisplayPtr display = x11::open_display();
    if (!display) return nullptr;
    Display* d = display.get();
    // The check is made before any window is created, so failing costs nothing but the log line.
    if (!x11::has_bgrx_visual(d)) {
        log_media("the X display offers no 24-bit TrueColor visual with XRender; the wall window cannot be made");
        return nullptr;
    }
    const Window root = DefaultRootWindow(d);
    const int dpi = x11::dpi(d);
    // Collects X errors from every creation call below; they are checked once, by the sync at the
    // end.
    x11::ErrorTrap trap(d);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
    // StructureNotify brings ConfigureNotify; ButtonPress lets a press in the caption strip start
    // a move. The close request comes as a ClientMessage, which needs no mask.
    attributes.event_mask = StructureNotifyMask | ButtonPressMask;
    const Window window = XCreateWindow(d, root, 0, 0, 960, 600, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixel | CWEventMask, &attributes);
    x11::set_top_level_properties(d, window, wall_title, "KestrovaneWall");
    // A border to resize by, no title bar: the wall draws its own caption strip and close button.
    struct {
        unsigned long flags, functions, decorations;
        long input_mode;
        unsigned long status;
    } motif{2, 0, 2 | 4, 0, 0};  // decorations: border and resize handles
    const Atom motif_atom = x11::atom(d, "_MOTIF_WM_HINTS");
    XChangeProperty(d, window, motif_atom, motif_atom, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&motif),
                    5);

    // Placed for the creation width; place_windows moves it whenever the width changes.
    const Rect b = wall_close_button(960, dpi);
    attributes.background_pixel = x11::pixel(225, 225, 225);
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
    const Window button = XCreateWindow(d, window, b.left, b.top, static_cast<unsigned>(b.width()),
                                        static_cast<unsigned>(b.height()), 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XMapWindow(d, button);
    attributes.background_pixel = WhitePixel(d, DefaultScreen(d));
    // A 1 × 1 placeholder left unmapped until a drag over a valid target sizes and shows it.
    const Window indicator = XCreateWindow(d, window, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                                           CWBackPixel, &attributes);
    if (!trap.sync_ok()) {
        log_media("the wall window could not be made");
        return nullptr;
    }
    return std::make_unique<WallWindow>(std::move(display), window, button, indicator);
}

// The promise is set on both the failure and the success path, so the thread waiting in
// get_or_create_wall wakes either way.
void wall_thread(std::promise<Wall*> promise) {
    std::unique_ptr<WallWindow> wall;
    try {
        wall = make_wall();
    } catch (const std::exception& e) {
        log_media(std::string("wall window failed: ") + e.what());
    }
    promise.set_value(wall ? &wall->wall() : nullptr);
    if (!wall) return;
    try {
        wall->run();
    } catch (const std::exception& e) {
        // Tiles go on posting into a mailbox nobody reads; their sessions keep decoding.
        log_media(std::string("wall window failed: ") + e.what());
    }
    // The wall outlives every tile: its thread keeps the window to the end of the process.
    wall.release();
}

}  // namespace

Wall* get_or_create_wall() {
    // A function-local static is initialised once; concurrent first callers block until the lambda
    // returns, and a null result is kept.
    static Wall* const wall = [] () -> Wall* {
        std::promise<Wall*> promise;
        auto value = promise.get_future();
        try {
            std::thread(wall_thread, std::move(promise)).detach();
        } catch (const std::exception& e) {
            log_media(std::string("the wall thread could not be started: ") + e.what());
            return nullptr;
        }
        // Blocks until wall_thread has made the window or given up.
        return value.get();
    }();
    return wall;
}

bool wall_caption_hit_test(Display* display, const Wall& wall, Point root_point, std::int32_t dpi) {
    // Uses the caller's own connection, so tile threads never touch the wall thread's display.
    const Size client = x11::client_size(display, wall.window());
    return wall_caption_hit(x11::to_client(display, wall.window(), root_point), client.width, dpi);
}

void draw_tile_label(Display* display, Drawable drawable, GC gc, Size client, std::int32_t dpi, std::string_view name,
                     const platform::TextPainter& font) {
    // Margin, padding and label height at 96 dpi, scaled to the display. For example, at 96 dpi in
    // a 960 × 540 tile the label spans y 510 to 532 from x 8.
    const std::int32_t m = scale_to_dpi(8, dpi);
    const std::int32_t p = scale_to_dpi(6, dpi);
    const std::int32_t lh = scale_to_dpi(22, dpi);
    const std::int32_t cw = client.width;
    const std::int32_t ch = client.height;
    // A tile too small for margins, padding and label gets no label.
    if (2 * (m + p) >= cw || m + lh >= ch) return;
    // The label grows with the name but stops at the right margin; longer names are cut with an
    // ellipsis.
    const Rect label{m, ch - m - lh, std::min(m + font.width(name) + 2 * p, cw - m), ch - m};
    // A rounded rectangle whose corners are quarter circles of diameter p.
    XSetForeground(display, gc, x11::pixel(40, 40, 42));
    const auto w = static_cast<unsigned>(label.width());
    const auto h = static_cast<unsigned>(label.height());
    const auto dia = static_cast<unsigned>(p);
    // Two overlapping rectangles, each inset by half the diameter on one axis, leave the four
    // corners for the circles.
    XFillRectangle(display, drawable, gc, label.left + p / 2, label.top, w - dia, h);
    XFillRectangle(display, drawable, gc, label.left, label.top + p / 2, w, h - dia);
    for (const auto& [x, y] : {std::pair{label.left, label.top}, std::pair{label.right - p, label.top},
                               std::pair{label.left, label.bottom - p}, std::pair{label.right - p, label.bottom - p}}) {
        // X measures arc angles in 64ths of a degree, so this draws a full circle.
        XFillArc(display, drawable, gc, x, y, dia, dia, 0, 360 * 64);
    }
    // Text is inset by the padding on both sides.
    font.draw_left_with_ellipsis(drawable, Rect{label.left + p, label.top, label.right - p, label.bottom}, name,
                                 {255, 255, 255});
}

}  // namespace kestrovane::media
