/*
 * Runs a session's window lifecycle and its media paths. open_window starts a window thread and
 * waits on window_cv_ until signal_window_ready reports it; close posts Destroy through the
 * window's port and joins that thread. Decoding, volume and audio output run under media_mutex_. A
 * decoded picture is swapped into `pending` under frame_mutex, and the window is then asked to
 * resize and repaint through its port once both locks are released.
 */
#include "native/media/session.hpp"

#include <chrono>
#include <utility>

namespace kestrovane::media {
namespace {

constexpr auto kWindowWait = std::chrono::nanoseconds(5'000'000'000);

}  // namespace

std::shared_ptr<Session> Session::create(std::string id, std::string name, bool wall, PcmDeviceOpener open_device) {
    // Built with new rather than make_shared because the constructor is private; the session must
    // be owned by a shared_ptr, as open_window calls shared_from_this.
    return std::shared_ptr<Session>(new Session(std::move(id), std::move(name), wall, std::move(open_device)));
}

Session::Session(std::string id_, std::string name_, bool wall_, PcmDeviceOpener open_device)
    : wall(wall_),
      id(std::move(id_)),
      name(std::move(name_)),
      title("Kestrovane · " + name),
      audio_output_(std::move(open_device)) {}

Session::~Session() { close(); }

NativeStatus Session::open_window() {
    std::unique_lock lock(window_mutex_);
    // With a window already present nothing is started, so repeated calls never run two window
    // threads.
    if (window.load()) return NATIVE_STATUS_OK;
    if (thread_.joinable()) {
        // The previous window is still ending; its thread must be gone before a new one starts.
        std::thread previous = std::move(thread_);
        // The lock is dropped while joining, because the ending thread may itself need
        // window_mutex_, as signal_window_ready does.
        lock.unlock();
        previous.join();
        lock.lock();
    }
    // Both flags are reset so a ready signal or close left from the previous window neither ends
    // the wait early nor makes the new thread destroy its window at once.
    window_ready_ = false;
    closing = false;
    // The captured shared_ptr keeps the session alive for as long as its thread runs, even after
    // the registry lets it go.
    thread_ = std::thread([self = shared_from_this()] { self->window_thread(); });
    window_cv_.wait_for(lock, kWindowWait, [this] { return window_ready_; });
    // A timeout, or a thread that signalled without making a window, gives NO_WINDOW.
    return window_ready_ && window.load() ? NATIVE_STATUS_OK : NATIVE_STATUS_NO_WINDOW;
}

void Session::signal_window_ready() {
    {
        std::lock_guard lock(window_mutex_);
        window_ready_ = true;
    }
    window_cv_.notify_all();
}

void Session::close() {
    std::thread ending;
    {
        std::lock_guard lock(window_mutex_);
        closing = true;
        // Clearing `window` first stops decode_h264 and focus_window from posting further, and
        // Destroy lets the thread end so the join below returns.
        if (auto port = window.exchange(nullptr)) port->post(WindowRequest::Destroy);
        if (thread_.joinable()) {
            // The window thread drops the last reference when it ends: it cannot join itself.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                ending = std::move(thread_);
            }
        }
    }
    // Joined outside window_mutex_, which the ending thread may still need.
    if (ending.joinable()) ending.join();
    // Taken only after window_mutex_ is released, keeping the rule that the two are never held
    // together.
    std::lock_guard lock(media_mutex_);
    audio_output_.close();
}

NativeStatus Session::configure_avc(const std::uint8_t* avcc, std::size_t length) {
    std::lock_guard lock(media_mutex_);
    return video_decoder_.configure(avcc, length);
}

NativeStatus Session::decode_h264(const std::uint8_t* data, std::size_t length, bool keyframe) {
    bool size_changed = false;
    {
        std::lock_guard media(media_mutex_);
        bool produced = false;
        const NativeStatus r = video_decoder_.decode(data, length, keyframe, decode_target_, produced);
        // A decoder that takes the data without producing a picture leaves `pending` untouched.
        if (r != NATIVE_STATUS_OK || !produced) return r;
        std::lock_guard frames(frame_mutex);
        // Swapping recycles buffers: the old `pending` becomes the next decode target, and a
        // picture the window never took is replaced.
        std::swap(pending, decode_target_);
        pending_set = true;
        // The first picture always counts as a change, since last_w and last_h start at 0; after
        // that, 1280x720 followed by 1920x1080 sets size_changed.
        if (pending.width != last_w || pending.height != last_h) {
            last_w = pending.width;
            last_h = pending.height;
            size_changed = true;
        }
    }
    if (auto port = window.load()) {
        if (size_changed) port->post(WindowRequest::VideoSizeChanged);
        port->post(WindowRequest::Repaint);
    }
    return NATIVE_STATUS_OK;
}

NativeStatus Session::decode_aac_eld(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(media_mutex_);
    const NativeStatus r = audio_decoder_.decode_packet(data, length, pcm_);
    if (r != NATIVE_STATUS_OK) return r;
    return audio_output_.play(pcm_);
}

NativeStatus Session::set_volume(double volume_db) {
    std::lock_guard lock(media_mutex_);
    // When gain_for_volume yields no gain the current gain stays, and OK is still returned.
    if (const auto gain = gain_for_volume(volume_db)) audio_output_.set_gain(*gain);
    return NATIVE_STATUS_OK;
}

double Session::audio_gain() {
    std::lock_guard lock(media_mutex_);
    return audio_output_.gain();
}

NativeStatus Session::focus_window() {
    const auto port = window.load();
    if (!port) return NATIVE_STATUS_NO_WINDOW;
    port->post(WindowRequest::Focus);
    return NATIVE_STATUS_OK;
}

}  // namespace kestrovane::media
