#pragma once
// The process-wide map from session identifier (its bytes exactly, no case folding) to session.
// Its mutex is held only for a lookup, an insertion or a removal, never while a session is called.

#include "session.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrovane::media {

class SessionRegistry {
public:
    static SessionRegistry& instance();

    // Empty for a null or unknown id.
    std::shared_ptr<Session> find(const char* id);
    // Stores `session` under its id and returns the session it replaced, if any.
    std::shared_ptr<Session> insert_or_replace(std::shared_ptr<Session> session);
    // Takes the session of `id` out; empty for a null or unknown id.
    std::shared_ptr<Session> remove(const char* id);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Session>> map_;
};

}  // namespace kestrovane::media
