// Reads any bytes as a property list; a dictionary that reads is written in the binary form,
// read back, and written again, which must give the same bytes.
#include "core/protocol/plist.hpp"

#include <cstdlib>

using kestrovane::protocol::encode_binary_plist;
using kestrovane::protocol::PlistDictionary;
using kestrovane::protocol::read_plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = read_plist({data, size});
    if (!value) {
        return 0;
    }
    const PlistDictionary* dictionary = value->get_if<PlistDictionary>();
    if (dictionary == nullptr) {
        return 0;
    }
    auto written = encode_binary_plist(*dictionary);
    if (!written) std::abort();
    auto again = read_plist(*written);
    if (!again || again->get_if<PlistDictionary>() == nullptr) std::abort();
    auto rewritten = encode_binary_plist(*again->get_if<PlistDictionary>());
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
