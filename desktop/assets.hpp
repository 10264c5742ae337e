#pragma once
// The page files embedded in the program: one brotli stream per file, keyed by its path, with the
// digests of the page's scripts for the Content-Security-Policy. Nothing is decompressed until a
// file is asked for, and nothing is kept decompressed afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::desktop {

struct EmbeddedAsset {
    std::string_view key;  // "/" followed by the path inside the page folder
    std::span<const std::uint8_t> brotli;
};

struct AssetSet {
    std::vector<EmbeddedAsset> table;
    // Digests of the page's script files, in the order of their keys' files: app.js, i18n.js.
    std::vector<std::string> global_script_digests;
    // Digests of each page's inline scripts, by the page's key.
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_digests;

    // The file's bytes, decompressed now; nothing for a key not in the table (keys match exactly)
    // or a stream that does not decompress.
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

    // The global digests followed by the page's own.
    std::vector<std::string> script_digests(std::string_view page_key) const;
};

// One whole brotli stream; nothing when it is damaged or has bytes after its end.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// A script's hash source for a Content-Security-Policy: 'sha256-' and the base64 of the SHA-256 of
// the script with every CR LF and every lone CR turned into LF, so that the digest does not depend
// on how the file's lines end.
std::string script_digest(std::span<const std::uint8_t> script);

// The media type a page file is served with, by its extension.
std::string_view asset_content_type(std::string_view key);

}  // namespace kestrovane::desktop
