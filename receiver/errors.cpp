/*
 * Turns each handler error kind into its user-facing text, its HTTP status code and its HTTP
 * reason phrase. Only Io and Media append their detail to the text.
 */
#include "receiver/errors.hpp"

namespace kestrovane::receiver {

std::string HandlerError::text() const {
    switch (kind) {
        case Kind::BadRequest: return "bad request";
        case Kind::NotFound: return "not found";
        case Kind::NotImplemented: return "not implemented";
        case Kind::Io: return "I/O error: " + detail;
        case Kind::Media: return "media initialization failed: " + detail;
    }
    // Reached only when kind holds a value outside the enumerators; falls back to the bad-request
    // answer, as status and reason do.
    return "bad request";
}

std::uint16_t HandlerError::status() const {
    switch (kind) {
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::NotImplemented: return 501;
        // An I/O failure is answered as a client error, 400 with the BadRequest phrase; only Media
        // yields a 500.
        case Kind::Io: return 400;
        case Kind::Media: return 500;
    }
    return 400;
}

std::string_view HandlerError::reason() const {
    switch (kind) {
        case Kind::BadRequest: return "Bad Request";
        case Kind::NotFound: return "Not Found";
        case Kind::NotImplemented: return "Not Implemented";
        case Kind::Io: return "Bad Request";
        case Kind::Media: return "Internal Server Error";
    }
    return "Bad Request";
}

}  // namespace kestrovane::receiver
