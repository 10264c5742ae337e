#include "native/media/presentation_window.hpp"

#include "native/media/geometry.hpp"
#include "native/media/media_log.hpp"
#include "native/media/platform/back_buffer.hpp"
#include "native/media/platform/text.hpp"
#include "native/media/platform/x11.hpp"
#include "native/media/wall_window.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrovane::media {
namespace {

constexpr std::string_view placeholder_suffix = " \xC2\xB7 AirPlay";  // " · AirPlay"

// Everything the window thread keeps while its window lives.
class PresentationWindow {
public:
    PresentationWindow(Session& session, Display* display, Wall* wall, Window window, std::int32_t dpi, Size client)
        : session_(session),
          d_(display),
          wall_(wall),
          window_(window),
          dpi_(dpi),
          client_(client),
          port_(std::make_shared<PresentationPort>(window)),
          buffer_(std::make_unique<platform::BackBuffer>(display, window)) {}

    std::shared_ptr<PresentationPort> port() const { return port_; }

    // The window goes: for a tile the wall hears of it; `session.window` is cleared; a destroy
    // asked for by the program never calls the window-closed callback. True when the window was
    // still the session's, false when Session::close had already taken it.
    bool destroy() {
        if (!alive_) return false;
        if (wall_ != nullptr) wall_->post({WallMessage::Kind::TileRemoved, window_});
        const bool still_ours = session_.window.exchange(nullptr) == port_;
        port_->mailbox().close();
        buffer_.reset();
        XDestroyWindow(d_, window_);
        XSync(d_, False);
        alive_ = false;
        return still_ours;
    }

    void run() {
        needs_paint_ = true;
        while (alive_) {
            while (alive_ && XPending(d_) > 0) {
                XEvent event;
                XNextEvent(d_, &event);
                handle(event);
            }
            if (!alive_) break;
            for (const WindowRequest request : port_->mailbox().take_all()) {
                handle(request);
                if (!alive_) break;
            }
            if (!alive_) break;
            if (needs_paint_) {
                // Like a paint message, painting waits until nothing else is queued and covers
                // every repaint asked for meanwhile.
                needs_paint_ = false;
                paint();
                continue;
            }
            x11::wait_for_input(d_, port_->mailbox().fd());
        }
    }

    void resize_to_video() {
        {
            std::lock_guard lock(session_.frame_mutex);
            session_.shown_w = session_.last_w;
            session_.shown_h = session_.last_h;
        }
        if (wall_ != nullptr) {
            wall_->post({WallMessage::Kind::TileSize, window_, session_.shown_w & 0xFFFF, session_.shown_h & 0xFFFF});
            return;
        }
        set_size_hints();
        if (session_.shown_w <= 0 || session_.shown_h <= 0) return;
        if (x11::is_maximised(d_, window_) || x11::is_minimised(d_, window_)) return;
        const x11::WindowGeometry g = x11::window_geometry(d_, window_);
        const auto rect = fit_to_video(g.outer, x11::work_area(d_), dpi_, {session_.shown_w, session_.shown_h},
                                       g.frame.size());
        if (!rect) return;
        x11::move_resize_outer(d_, window_, *rect, g.frame);
        XFlush(d_);
    }

    // The window manager keeps the user's resizing within these: the minimum size, and once the
    // video size is known, the video's aspect ratio.
    void set_size_hints() {
        XSizeHints* hints = XAllocSizeHints();
        if (hints == nullptr) return;
        const Size video{session_.shown_w, session_.shown_h};
        const Size frame = x11::frame_extents(d_, window_).size();
        const Size minimum = minimum_window_size(dpi_, video, frame);
        hints->flags = PMinSize;
        hints->min_width = std::max(1, minimum.width - frame.width);
        hints->min_height = std::max(1, minimum.height - frame.height);
        if (video.width >= 1 && video.height >= 1) {
            hints->flags |= PAspect;
            hints->min_aspect.x = hints->max_aspect.x = video.width;
            hints->min_aspect.y = hints->max_aspect.y = video.height;
        }
        XSetWMNormalHints(d_, window_, hints);
        XFree(hints);
    }

private:
    bool tile() const { return wall_ != nullptr; }

    void handle(WindowRequest request) {
        switch (request) {
            case WindowRequest::Destroy:
                destroy();
                return;
            case WindowRequest::VideoSizeChanged:
                resize_to_video();
                return;
            case WindowRequest::Repaint:
                needs_paint_ = true;
                return;
            case WindowRequest::Focus:
                if (tile()) {
                    wall_->post({WallMessage::Kind::Focus});
                } else {
                    x11::bring_to_front(d_, window_);
                }
                return;
        }
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case ClientMessage:
                if (!tile() && x11::is_delete_request(d_, event)) user_close();
                return;
            case ConfigureNotify:
                if (event.xconfigure.window == window_) {
                    const Size size{event.xconfigure.width, event.xconfigure.height};
                    if (size != client_) {
                        client_ = size;
                        needs_paint_ = true;
                    }
                }
                return;
            case Expose:
                needs_paint_ = true;
                return;
            case PropertyNotify:
                // The minimum size is the whole window's: its client part shrinks by the frame.
                if (event.xproperty.atom == x11::atom(d_, "_NET_FRAME_EXTENTS")) set_size_hints();
                return;
            case ButtonPress:
                if (tile() && event.xbutton.button == Button1) tile_press(event.xbutton);
                return;
            case MotionNotify:
                if (tile() && capture_) tile_motion(event.xmotion);
                return;
            case ButtonRelease:
                if (tile() && capture_ && event.xbutton.button == Button1) tile_release(event.xbutton);
                return;
            case LeaveNotify:
                // Another client's grab took the pointer from the press: the drag ends there.
                if (tile() && capture_ && event.xcrossing.mode == NotifyGrab) end_capture();
                return;
            default:
                return;
        }
    }

    // The user closed the window: it goes first, then the callback hears of it on this thread.
    // A program close that took the window before (its Destroy still waits in the mailbox, which
    // is read after the X events) came first: the window is the program's to close, and the
    // callback stays silent.
    void user_close() {
        if (!destroy()) return;
        if (const NativeMediaCloseCallback callback = window_closed_callback()) callback(session_.id.c_str());
    }

    void tile_press(const XButtonEvent& e) {
        if (wall_caption_hit_test(d_, *wall_, {e.x_root, e.y_root}, dpi_)) {
            // The wall moves as if its own caption were pressed; the window manager needs the
            // pointer, which the press grabbed for this tile.
            XUngrabPointer(d_, e.time);
            XFlush(d_);
            wall_->post({WallMessage::Kind::BeginMove, None, e.x_root, e.y_root, static_cast<std::int32_t>(e.button)});
            return;
        }
        session_.drag_x = e.x;
        session_.drag_y = e.y;
        session_.dragging = false;
        capture_ = true;  // the press grabbed the pointer for this window until the release
    }

    void tile_motion(const XMotionEvent& e) {
        if (!session_.dragging && !drag_started(e.x - session_.drag_x, e.y - session_.drag_y, dpi_)) return;
        session_.dragging = true;
        wall_->post({WallMessage::Kind::TileDrag, window_, e.x_root, e.y_root});
    }

    void tile_release(const XButtonEvent& e) {
        if (session_.dragging) wall_->post({WallMessage::Kind::TileDrop, window_, e.x_root, e.y_root});
        end_capture();  // the grab ends with the release: a cancel follows every drop
    }

    void end_capture() {
        capture_ = false;
        if (session_.dragging) {
            session_.dragging = false;
            wall_->post({WallMessage::Kind::TileDragCancel});
        }
    }

    void paint() {
        if (!alive_ || client_.width < 1 || client_.height < 1) return;
        {
            std::lock_guard lock(session_.frame_mutex);
            if (session_.pending_set) {
                std::swap(session_.shown, session_.pending);
                session_.pending_set = false;
                uploaded_ = false;
            }
        }
        const VideoFrame& frame = session_.shown;
        const bool has_picture = frame.width >= 1 && frame.height >= 1 &&
                                 frame.pixels.size() >= std::size_t{4} * static_cast<std::size_t>(frame.width) *
                                                            static_cast<std::size_t>(frame.height);
        // An allocation failure skips the paint; the next one tries again.
        if (has_picture && !uploaded_ && !(uploaded_ = buffer_->upload(frame))) return;
        const bool off_screen = tile() || !has_picture;  // text over the picture is drawn off-screen
        const Pixmap pixmap = off_screen ? buffer_->off_screen(client_) : None;
        if (off_screen && pixmap == None) return;
        if (has_picture) {
            const auto target = letterbox(client_, {frame.width, frame.height}, tile());
            buffer_->compose(off_screen, client_, target.value_or(Rect{}));
            if (tile()) {
                draw_tile_label(d_, pixmap, buffer_->gc(), client_, dpi_, session_.name,
                                font(label_font_, tile_label_font_px));
            }
        } else {
            buffer_->clear_off_screen(client_);
            font(placeholder_font_, placeholder_font_px)
                .draw_centred(pixmap, Rect{0, 0, client_.width, client_.height},
                              session_.name + std::string(placeholder_suffix), {230, 230, 230});
        }
        if (off_screen) buffer_->present(client_);
        XSync(d_, False);
        if (has_picture) port_->count_painted_picture();
    }

    const platform::TextPainter& font(std::unique_ptr<platform::TextPainter>& slot, std::int32_t px_at_96) {
        if (!slot) slot = std::make_unique<platform::TextPainter>(d_, scale_to_dpi(px_at_96, dpi_));
        return *slot;
    }

    Session& session_;
    Display* d_;
    Wall* wall_;
    Window window_;
    std::int32_t dpi_;
    Size client_;
    std::shared_ptr<PresentationPort> port_;
    std::unique_ptr<platform::BackBuffer> buffer_;  // gone with the window
    std::unique_ptr<platform::TextPainter> placeholder_font_;
    std::unique_ptr<platform::TextPainter> label_font_;
    bool alive_ = true;
    bool needs_paint_ = false;
    bool uploaded_ = false;  // the server holds `shown`
    bool capture_ = false;
};

// Makes the X window; None when it cannot be made.
Window create_window(Display* d, const Session& session, Wall* wall, Size client) {
    const Window parent = wall != nullptr ? wall->window() : DefaultRootWindow(d);
    XSetWindowAttributes attributes{};
    // No background: painting covers the whole client area, so the server never clears it first.
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    if (wall != nullptr) {
        attributes.event_mask |= ButtonPressMask | ButtonReleaseMask | Button1MotionMask | LeaveWindowMask;
    } else {
        attributes.event_mask |= PropertyChangeMask;  // the frame's size arrives once the window manager framed it
    }
    x11::ErrorTrap trap(d);
    const Window window = XCreateWindow(d, parent, 0, 0, static_cast<unsigned>(client.width),
                                        static_cast<unsigned>(client.height), 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
    if (wall == nullptr) x11::set_top_level_properties(d, window, session.title, "KestrovanePresentationWindow");
    if (!trap.sync_ok()) {
        log_media("the presentation window could not be made");
        return None;
    }
    return window;
}

void run_window(Session& session) {
    const x11::DisplayPtr display = x11::open_display();
    if (!display) {
        session.signal_window_ready();
        return;
    }
    Display* d = display.get();
    if (!x11::has_bgrx_visual(d)) {
        log_media("the X display offers no 24-bit TrueColor visual with XRender; the presentation window cannot be made");
        session.signal_window_ready();
        return;
    }
    const std::int32_t dpi = x11::dpi(d);
    const Rect work = x11::work_area(d);
    const Size client = initial_client_size(dpi, {work.width(), work.height()});
    Wall* wall = nullptr;
    if (session.wall) {
        wall = get_or_create_wall();
        if (wall == nullptr) {
            session.signal_window_ready();
            return;
        }
    }
    const Window window = create_window(d, session, wall, client);
    if (window == None) {
        session.signal_window_ready();
        return;
    }
    PresentationWindow presentation(session, d, wall, window, dpi, client);
    session.window.store(presentation.port());
    if (session.closing.load()) {
        presentation.destroy();
        session.signal_window_ready();
        return;
    }
    presentation.resize_to_video();
    XSync(d, False);  // the window and its properties exist on the server before anyone hears of it
    session.signal_window_ready();
    if (wall == nullptr) XMapWindow(d, window);
    XFlush(d);
    presentation.run();
    presentation.destroy();
}

}  // namespace

void Session::window_thread() {
    try {
        run_window(*this);
    } catch (const std::exception& e) {
        log_media(std::string("presentation window failed: ") + e.what());
        window.exchange(nullptr);
        signal_window_ready();
    } catch (...) {
        log_media("presentation window failed with an exception of unknown type");
        window.exchange(nullptr);
        signal_window_ready();
    }
}

}  // namespace kestrovane::media
