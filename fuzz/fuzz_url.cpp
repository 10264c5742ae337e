// Reads one text as a URL, as the desktop reads the links that any program can hand it. A URL
// that was read must read back the same from what it wrote; the token lookup reads any query.

#include "desktop/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrovane::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto url = Url::parse(text)) {
        const auto again = Url::parse(url->href());
        if (!again || again->href() != url->href() || again->host() != url->host()) std::abort();
    }
    if (const auto token = find_query_token(text); token && token->size() > text.size() * 3) std::abort();
    return 0;
}
