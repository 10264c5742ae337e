#pragma once
// The wall: one top-level window per process, made on first use by a thread of its own that runs
// it for the rest of the process. Wall-mode sessions show their pictures in tiles: child windows
// of the wall made and painted by the sessions' own window threads, which reach the wall only by
// posting messages into its mailbox. The wall arranges the tiles (WallLayout), sizes itself to its
// content, lets the user drag tiles to other places, and only hides when it is closed.

#include "native/media/geometry.hpp"
#include "native/media/platform/mailbox.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <string_view>

namespace kestrovane::media {

namespace platform {
class TextPainter;
}

struct WallMessage {
    enum class Kind {
        TileSize,        // add or resize `tile`: video size a × b
        TileRemoved,     // `tile` is being destroyed
        TileDrag,        // `tile` is dragged; pointer at the screen point (a, b)
        TileDrop,        // `tile` was dropped at the screen point (a, b)
        TileDragCancel,  // the drag ended: hide the drop indicator
        BeginMove,       // a press in the caption strip at the screen point (a, b) with button c: move the wall
        Focus,           // show the wall and bring it to the front
    };
    Kind kind;
    Window tile = None;
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t c = 0;
};

class Wall {
public:
    explicit Wall(Window window) : window_(window) {}
    Window window() const { return window_; }
    void post(const WallMessage& message) { mailbox_.post(message); }
    platform::Mailbox<WallMessage>& mailbox() { return mailbox_; }

private:
    const Window window_;
    platform::Mailbox<WallMessage> mailbox_;
};

// The process's wall; null when it could not be made (then never retried). Concurrent first
// callers wait for the same wall.
Wall* get_or_create_wall();

// Whether the screen point lies in the wall's caption strip; `display` is the caller's own connection.
bool wall_caption_hit_test(Display* display, const Wall& wall, Point root_point, std::int32_t dpi);

// The session's name in a rounded label at the tile's bottom-left corner, drawn over the picture.
void draw_tile_label(Display* display, Drawable drawable, GC gc, Size client, std::int32_t dpi, std::string_view name,
                     const platform::TextPainter& font);

// Height of the label font at 96 dpi, in pixels.
inline constexpr std::int32_t tile_label_font_px = 12;

}  // namespace kestrovane::media
