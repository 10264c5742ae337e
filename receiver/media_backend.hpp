#pragma once
// The receiver's media backend: the receiver creates one media session per receiver session and
// hands it decrypted codec data. Errors are texts that reach the user unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kestrovane::receiver {

struct NativeSessionConfig {
    std::string id;    // the session identifier
    std::string name;  // the sender's display name
    bool wall = false; // show the session as a tile of the wall window
};

using MediaResult = std::expected<void, std::string>;

class NativeMediaSession {
public:
    virtual ~NativeMediaSession() = default;

    virtual MediaResult show_presentation() = 0;
    virtual MediaResult configure_avc(std::span<const std::uint8_t> avcc) = 0;
    virtual MediaResult decode_h264(std::span<const std::uint8_t> access_unit, std::uint64_t timestamp,
                                    bool keyframe) = 0;
    virtual MediaResult decode_aac_eld(std::span<const std::uint8_t> frame, std::uint32_t rtp_timestamp,
                                       std::uint16_t sequence) = 0;
    virtual MediaResult set_volume(double decibels) = 0;
    virtual MediaResult focus_window() = 0;
    virtual void close() = 0;
};

class NativeMediaFactory {
public:
    virtual ~NativeMediaFactory() = default;
    // Never fails: a session whose native side could not be made reports it on first use.
    virtual std::shared_ptr<NativeMediaSession> create(const NativeSessionConfig& config) = 0;
};

}  // namespace kestrovane::receiver
