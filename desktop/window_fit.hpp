#pragma once
// Where the main window goes so that it stays inside its monitor's work area: the arithmetic
// alone, so that the shell only measures the window and applies the result.
//
// All sizes and positions are physical pixels of the virtual screen; outer values include the
// window manager's frame, inner values are the page's area.

#include <cstdint>

namespace kestrovane::desktop {

struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowFit {
    std::uint32_t width = 0;  // the new inner size
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;  // the new minimum inner size
    std::uint32_t min_height = 0;
    std::int32_t x = 0;  // the new outer position
    std::int32_t y = 0;
    friend bool operator==(const WindowFit&, const WindowFit&) = default;
};

// The smallest inner size of the main window in logical pixels, before the monitor's scale.
inline constexpr std::uint32_t main_window_min_width = 520;
inline constexpr std::uint32_t main_window_min_height = 420;

// Shrinks the inner size to what fits beside the frame (never enlarges it), scales the minimum
// by `scale_factor` (1.0 when it is not a positive finite number) without letting it exceed the
// new size, and moves the frame inside the work area, to its left or top edge when it cannot fit.
// The frame is assumed to keep its size when the inner size changes.
WindowFit compute_window_fit(WorkArea work_area, std::int32_t outer_x, std::int32_t outer_y,
                             std::uint32_t outer_width, std::uint32_t outer_height, std::uint32_t inner_width,
                             std::uint32_t inner_height, double scale_factor);

}  // namespace kestrovane::desktop
