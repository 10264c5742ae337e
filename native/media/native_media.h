#ifndef KESTROVANE_NATIVE_MEDIA_H
#define KESTROVANE_NATIVE_MEDIA_H
/* The native media module's flat interface: plain C types only, every call runs on the calling
 * thread and returns when its work is done, and no exception ever leaves a function.
 * Every `id` is the session identifier as a NUL-terminated UTF-8 string. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every function that reports one. */
typedef int32_t NativeStatus;
enum {
    NATIVE_STATUS_OK = 0,
    NATIVE_STATUS_NO_SESSION = -1,
    NATIVE_STATUS_INVALID_ARGUMENT = -2,
    NATIVE_STATUS_FAILURE = -3,
    NATIVE_STATUS_DECODE_FAILURE = -4,
    NATIVE_STATUS_NO_WINDOW = -5,
    NATIVE_STATUS_AUDIO_OUTPUT_FAILURE = -6
};

/* Called on a presentation window's own thread after the user closed that window. */
typedef void (*NativeMediaCloseCallback)(const char* id);

/* Registers a session under `id`, replacing (and closing) one already there. `wall` non-zero makes
 * the session a tile of the wall window. The session has no window until native_media_wait_window. */
NativeStatus native_media_create_session(const char* id, const char* name, int32_t wall);
/* Opens the session's window when it has none and waits up to 5 seconds for it. */
NativeStatus native_media_wait_window(const char* id);
NativeStatus native_media_configure_avc(const char* id, const uint8_t* avcc, uint64_t len);
/* `timestamp` is not used; `keyframe` non-zero marks a packet holding a key frame. */
NativeStatus native_media_decode_h264(const char* id, const uint8_t* data, uint64_t len, uint64_t timestamp,
                                      int32_t keyframe);
NativeStatus native_media_decode_aac_eld(const char* id, const uint8_t* data, uint64_t len);
NativeStatus native_media_set_volume(const char* id, double volume_db);
NativeStatus native_media_focus_window(const char* id);
void native_media_destroy_session(const char* id);
/* A null callback removes the one registered. */
void native_media_set_close_callback(NativeMediaCloseCallback callback);

#ifdef __cplusplus
}
#endif

#endif
