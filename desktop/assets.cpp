/*
 * Serves the embedded page files and their policy data. lookup finds a file by exact key in a
 * linear search over the table and decompresses its brotli stream on every call. script_digests
 * joins the global digests with a page's own, and script_digest computes the hash source that such
 * lists hold. asset_content_type picks the media type from the key's suffix.
 */
#include "desktop/assets.hpp"

#include "core/base64.hpp"

#include <brotli/decode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace kestrovane::desktop {

std::optional<std::vector<std::uint8_t>> AssetSet::lookup(std::string_view key) const {
    const auto found = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.key == key; });
    if (found == table.end()) return std::nullopt;
    return brotli_decompress(found->brotli);
}

std::vector<std::string> AssetSet::script_digests(std::string_view page_key) const {
    std::vector<std::string> digests = global_script_digests;
    if (const auto page = page_script_digests.find(page_key); page != page_script_digests.end()) {
        digests.insert(digests.end(), page->second.begin(), page->second.end());
    }
    return digests;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        // Each round gives the decoder the whole 64 KiB stack chunk again. Whatever it wrote is
        // appended before the result is checked, so the output of the final round is kept too.
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk, next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Success with input left over means the stream ended before the span did, and the
            // trailing bytes make the whole file refused.
            if (available_in != 0) return std::nullopt;
            return out;
        }
        // All input is handed over at once, so only a full output chunk lets decoding go on.
        // Needing more input here means the stream is cut short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // damaged, or the stream ends before its last block
    }
}

std::string script_digest(std::span<const std::uint8_t> script) {
    std::vector<std::uint8_t> normalised;
    normalised.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        // "a\r\nb\rc" becomes "a\nb\nc": each CR turns into LF and swallows an LF right after it.
        if (script[i] == '\r') {
            normalised.push_back('\n');
            if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
        } else {
            normalised.push_back(script[i]);
        }
    }
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(normalised.data(), normalised.size(), digest);
    return "'sha256-" + base64::encode(digest) + "'";
}

std::string_view asset_content_type(std::string_view key) {
    const auto ends_with = [&](std::string_view suffix) { return key.ends_with(suffix); };
    // Suffixes match case-sensitively and exactly, so "INDEX.HTML" or "data.json" fall through to
    // application/octet-stream.
    if (ends_with(".html")) return "text/html; charset=utf-8";
    if (ends_with(".js")) return "text/javascript; charset=utf-8";
    if (ends_with(".css")) return "text/css; charset=utf-8";
    if (ends_with(".png")) return "image/png";
    if (ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace kestrovane::desktop
