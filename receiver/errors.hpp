#pragma once
// The receiver's error kinds and their texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovane::receiver {

struct ReceiverError {
    enum class Kind { Config, Identity, Io, Discovery };
    Kind kind;
    std::string message;  // the full text shown to the user
};

// The text of a failed media backend operation as the receiver reports it.
inline std::string media_error_text(const std::string& backend_text) {
    return "media backend error: " + backend_text;
}

struct HandlerError {
    enum class Kind { BadRequest, NotFound, NotImplemented, Io, Media };
    Kind kind;
    std::string detail;  // the I/O error's text for Io, the media error's text for Media

    static HandlerError bad_request() { return {Kind::BadRequest, {}}; }
    static HandlerError not_found() { return {Kind::NotFound, {}}; }
    static HandlerError not_implemented() { return {Kind::NotImplemented, {}}; }

    // "bad request", "not found", "not implemented", "I/O error: {}", "media initialization failed: {}".
    std::string text() const;
    std::uint16_t status() const;
    std::string_view reason() const;
};

}  // namespace kestrovane::receiver
