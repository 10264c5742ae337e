#include "desktop/window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovane::desktop {
namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > u32_max - b ? u32_max : a + b; }

// The new inner length along one axis: what the work area leaves beside the frame, at least 1,
// never more than now.
std::uint32_t shrunk_length(std::uint32_t work_length, std::uint32_t frame, std::uint32_t inner) {
    return std::min(std::max<std::uint32_t>(saturating_sub(work_length, frame), 1), inner);
}

std::uint32_t scaled_minimum(std::uint32_t logical, double scale, std::uint32_t length) {
    const double rounded = std::max(std::round(logical * scale), 1.0);  // halves away from zero
    if (rounded > static_cast<double>(u32_max)) return length;
    return std::min(static_cast<std::uint32_t>(rounded), length);
}

// The outer position along one axis: inside [start, start + work_length - outer_length], the
// start when the window is longer than the work area.
std::int32_t clamped_position(std::int32_t position, std::int32_t start, std::uint32_t work_length,
                              std::uint32_t outer_length) {
    if (position < start) return start;
    const std::int64_t largest = std::int64_t{start} + saturating_sub(work_length, outer_length);
    return static_cast<std::int32_t>(std::min<std::int64_t>(position, largest));
}

}  // namespace

WindowFit compute_window_fit(WorkArea work_area, std::int32_t outer_x, std::int32_t outer_y,
                             std::uint32_t outer_width, std::uint32_t outer_height, std::uint32_t inner_width,
                             std::uint32_t inner_height, double scale_factor) {
    const std::uint32_t frame_width = saturating_sub(outer_width, inner_width);
    const std::uint32_t frame_height = saturating_sub(outer_height, inner_height);

    WindowFit fit;
    fit.width = shrunk_length(work_area.width, frame_width, inner_width);
    fit.height = shrunk_length(work_area.height, frame_height, inner_height);

    const double scale = std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
    fit.min_width = scaled_minimum(main_window_min_width, scale, fit.width);
    fit.min_height = scaled_minimum(main_window_min_height, scale, fit.height);

    fit.x = clamped_position(outer_x, work_area.x, work_area.width, saturating_add(frame_width, fit.width));
    fit.y = clamped_position(outer_y, work_area.y, work_area.height, saturating_add(frame_height, fit.height));
    return fit;
}

}  // namespace kestrovane::desktop
