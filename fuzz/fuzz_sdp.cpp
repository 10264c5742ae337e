// Parses one text as a session description; every media section must carry at least one format.

#include "core/protocol/sdp.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto description = kestrovane::protocol::SessionDescription::parse(text);
    if (!description) return 0;
    for (const auto& media : description->media) {
        if (media.formats.empty()) std::abort();
    }
    return 0;
}
