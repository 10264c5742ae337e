#pragma once
// One native media session: its window thread, its decoders and its audio output, each behind a
// lock of its own.
//
// Lock order: window_mutex, then media_mutex, then frame_mutex; window_mutex and media_mutex are
// never held together. The window thread takes frame_mutex alone (painting) and window_mutex alone
// (signal_window_ready). The registry's mutex is never held while a session is called.
//
// The seam with the presentation window:
//  - Session::window_thread() is the body of the window thread; it is defined with the
//    presentation window. It makes the window, stores the window's port in `window`, calls
//    signal_window_ready() (also when it fails to make a window, with `window` left empty, and
//    when `closing` is already set once the window exists: it then destroys the window first),
//    runs the window until it is destroyed and then clears `window`.
//  - Other threads reach the window only through the port's post(): Session::close posts Destroy,
//    decoding posts VideoSizeChanged and Repaint, focusing posts Focus.
//  - The window thread reads `pending` under frame_mutex (swapping it into `shown`), and
//    `last_w`/`last_h` under frame_mutex when it sizes itself to the video.
//  - A user's close of a top-level window calls window_closed_callback() with `id`, on the window
//    thread, after the window is destroyed; a window destroyed through Destroy never does.

#include "aac_eld_decoder.hpp"
#include "audio_output.hpp"
#include "h264_decoder.hpp"
#include "native_media.h"
#include "video_frame.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovane::media {

// What other threads may ask of a session's window.
enum class WindowRequest {
    Destroy,           // the session is closing: destroy the window, without the window-closed callback
    VideoSizeChanged,  // `last_w`/`last_h` changed: size the window to the video
    Repaint,           // a new picture is pending: paint it
    Focus,             // bring the window (a tile: its wall) to the front, restoring it when minimised
};

// A window as other threads see it: the way into its thread's mailbox.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    // Thread-safe and never blocks for long; a request to a window already gone is dropped.
    virtual void post(WindowRequest request) = 0;
};

// The process-wide window-closed callback; null until native_media_set_close_callback stores one.
NativeMediaCloseCallback window_closed_callback();
NativeMediaCloseCallback exchange_window_closed_callback(NativeMediaCloseCallback callback);

class Session : public std::enable_shared_from_this<Session> {
public:
    // `name` is the sender's name as valid UTF-8 (the registry substitutes "Kestrovane" for
    // invalid bytes). `open_device` opens the audio device at the first block.
    static std::shared_ptr<Session> create(std::string id, std::string name, bool wall,
                                           PcmDeviceOpener open_device = open_alsa_device);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Starts a window thread when the session has no window (after joining a previous one that is
    // still ending) and waits up to 5 seconds for it: NATIVE_STATUS_OK with a window, else
    // NATIVE_STATUS_NO_WINDOW (a late window thread goes on and may still show its window).
    NativeStatus open_window();
    // Destroys the window (without the window-closed callback), joins its thread and closes the
    // audio output. Runs any number of times, also on the window thread itself.
    void close();
    void signal_window_ready();
    // Body of the window thread; defined with the presentation window.
    void window_thread();

    NativeStatus configure_avc(const std::uint8_t* avcc, std::size_t length);
    NativeStatus decode_h264(const std::uint8_t* data, std::size_t length, bool keyframe);
    NativeStatus decode_aac_eld(const std::uint8_t* data, std::size_t length);
    NativeStatus set_volume(double volume_db);
    NativeStatus focus_window();

    double audio_gain();

    const bool wall;
    const std::string id;
    const std::string name;   // UTF-8
    const std::string title;  // "Kestrovane · " + name

    std::atomic<std::shared_ptr<WindowPort>> window;  // empty while there is no window
    std::atomic<bool> closing{false};

    // The hand-off of decoded pictures to the window.
    std::mutex frame_mutex;
    VideoFrame pending;        // the newest picture the window has not taken
    bool pending_set = false;
    std::int32_t last_w = 0;   // size of the last picture handed over
    std::int32_t last_h = 0;

    // Used only on the window thread.
    VideoFrame shown;
    std::int32_t drag_x = 0;
    std::int32_t drag_y = 0;
    bool dragging = false;
    std::int32_t shown_w = 0;  // the video size the window is sized for; 0 until the first picture
    std::int32_t shown_h = 0;

private:
    Session(std::string id, std::string name, bool wall, PcmDeviceOpener open_device);

    std::thread thread_;  // guarded by window_mutex_
    std::mutex window_mutex_;
    std::condition_variable window_cv_;
    bool window_ready_ = false;

    std::mutex media_mutex_;
    H264Decoder video_decoder_;
    AacEldDecoder audio_decoder_;
    WaveOutput audio_output_;
    VideoFrame decode_target_;
    std::vector<std::int16_t> pcm_;  // decoded samples of the current packet; keeps its capacity
};

}  // namespace kestrovane::media
