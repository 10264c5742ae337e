/*
 * Tests how the desktop program serves its page. The embedded AssetSet maps request paths to
 * Brotli-compressed files that lookup decompresses, and per-page script digests are combined with
 * global ones to fill the script-src directive of the page's security policy. Other tests cover
 * how script_digest treats line endings, and how decode_first_icon_image turns an icon file's
 * first image into RGBA pixels, whether stored as a 32-bit bitmap, a 24-bit bitmap with a mask, or
 * a PNG. Helpers build compressed streams, icon files and PNGs in memory, so damaged inputs can be
 * made on purpose.
 */
#include "desktop/app_context.hpp"
#include "desktop/assets.hpp"
#include "desktop/embedded_assets.hpp"
#include "desktop/icon_file.hpp"

#include <brotli/encode.h>
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrovane::desktop {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> read_source_file(const std::string& path) {
    // Paths are relative to KESTROVANE_SOURCE_DIR; a file that cannot be opened gives an empty
    // vector.
    std::ifstream in(std::filesystem::path(KESTROVANE_SOURCE_DIR) / path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli(std::string_view text) {
    // BrotliEncoderMaxCompressedSize bounds the output for this input; size goes in as the
    // buffer's capacity and comes back as the bytes written, so the vector is then cut to fit.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// The program serves exactly the page folder's files, and its policy carries their digests.
TEST(EmbeddedPage, EveryFileDecompressesToTheFileInThePageFolder) {
    const AssetSet assets = embedded_asset_set();
    // Five files are embedded, each found under its page-folder path with a leading slash, and
    // each must equal the file on disk byte for byte.
    ASSERT_EQ(assets.table.size(), 5u);
    for (const std::string file : {"index.html", "app.js", "i18n.js", "styles.css", "assets/logo.png"}) {
        const auto served = assets.lookup("/" + file);
        ASSERT_TRUE(served.has_value()) << file;
        EXPECT_EQ(*served, read_source_file("ui/" + file)) << file;
    }
    // The global digests come in the order app.js, i18n.js, each taken over the file's bytes as
    // stored.
    EXPECT_EQ(assets.global_script_digests,
              (std::vector<std::string>{script_digest(read_source_file("ui/app.js")),
                                        script_digest(read_source_file("ui/i18n.js"))}));
    EXPECT_EQ(assets.script_digests("/index.html"), assets.global_script_digests);  // no inline script
}

TEST(EmbeddedPage, TheWindowIconIsTheIconFilesFirstImage) {
    const auto icon = embedded_window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 16u);
    EXPECT_EQ(icon->height, 16u);
    const auto decoded = decode_first_icon_image(read_source_file("desktop/icons/icon.ico"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The embedded window icon must match a direct decode of the icon file, pixel for pixel.
    EXPECT_TRUE(std::equal(icon->rgba.begin(), icon->rgba.end(), decoded->rgba.begin(), decoded->rgba.end()));
}

TEST(AssetSet, KeysMatchExactlyAndADamagedStreamGivesNothing) {
    const auto page = brotli("<p>page</p>");
    auto damaged = brotli("console.log('x')");
    // Cutting a stream in half and adding a byte after its end both make lookup return nothing,
    // not partial or padded output.
    damaged.resize(damaged.size() / 2);
    auto trailing = brotli("body {}");
    trailing.push_back(0);
    const AssetSet assets{{{"/index.html", page}, {"/app.js", damaged}, {"/styles.css", trailing}}, {}, {}};

    EXPECT_EQ(assets.lookup("/index.html"), bytes_of("<p>page</p>"));
    // Keys are compared as exact strings: a missing slash, a change of case, a trailing slash or
    // the bare root never matches.
    for (const char* key : {"index.html", "/INDEX.html", "/", "/index.html/", "/app.js", "/styles.css"}) {
        EXPECT_FALSE(assets.lookup(key).has_value()) << key;
    }
}

TEST(AssetSet, APagesDigestsFollowTheGlobalOnes) {
    // The third member maps a page to its own digests, which come after the global ones; an
    // unlisted page, or one with an empty list, gets only the globals.
    const AssetSet assets{{}, {"'sha256-a'", "'sha256-b'"}, {{"/index.html", {}}, {"/other.html", {"'sha256-c'"}}}};
    EXPECT_EQ(assets.script_digests("/index.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
    EXPECT_EQ(assets.script_digests("/other.html"),
              (std::vector<std::string>{"'sha256-a'", "'sha256-b'", "'sha256-c'"}));
    EXPECT_EQ(assets.script_digests("/missing.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
}

TEST(ScriptDigest, LineEndingsDoNotChangeTheDigest) {
    const std::string lf = script_digest(bytes_of("a();\nb();\n\nc();"));
    // 53 characters: the 8 of 'sha256- and the closing quote around the 44-character base64 text
    // of a 32-byte hash.
    EXPECT_EQ(lf.size(), 53u);
    EXPECT_TRUE(lf.starts_with("'sha256-") && lf.ends_with("'"));
    // CRLF, lone CR and a mix of the two give the same digest as LF, while removing a break
    // changes it.
    EXPECT_EQ(script_digest(bytes_of("a();\r\nb();\r\n\r\nc();")), lf);
    EXPECT_EQ(script_digest(bytes_of("a();\rb();\r\rc();")), lf);
    EXPECT_EQ(script_digest(bytes_of("a();\r\nb();\r\rc();")), lf);
    EXPECT_NE(script_digest(bytes_of("a();b();\n\nc();")), lf);
    // SHA-256 of the empty text.
    EXPECT_EQ(script_digest({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(SecurityPolicy, TheServiceOriginAndTheScriptDigestsGoIntoTheirDirectives) {
    // url_origin keeps only the scheme and host, so the /v1/ path never reaches connect-src.
    const std::string policy = page_security_policy(url_origin("https://api.example.test/v1/"));
    EXPECT_EQ(policy,
              "default-src 'self'; img-src 'self' asset: https: data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; connect-src https://api.example.test");
    // Digests are appended to script-src after 'self' in the given order; the other directives are
    // left as they were.
    EXPECT_EQ(policy_with_script_digests(policy, {"'sha256-a'", "'sha256-b'"}),
              "default-src 'self'; img-src 'self' asset: https: data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-a' 'sha256-b'; connect-src https://api.example.test");
}

// A 2 x 2 icon: red, green / blue, transparent white, as a bitmap or a PNG image.
std::vector<std::uint8_t> icon_file(const std::vector<std::uint8_t>& image) {
    // After these bytes come the image's byte size and then, at index 18, its offset 22, which is
    // the length of everything written before the image (14 + 4 + 4).
    std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 32, 0};
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    u32(static_cast<std::uint32_t>(image.size()));
    u32(22);
    ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

std::vector<std::uint8_t> bitmap(int bits) {
    // A 40-byte header, then two colour rows of 8 bytes each, then the mask; a 24-bit row holds 6
    // bytes of colour and 2 of padding.
    std::vector<std::uint8_t> b(40, 0);
    b[0] = 40;
    b[4] = 2;
    b[8] = 4;  // twice the height: the AND mask follows the colours
    b[12] = 1;
    b[14] = static_cast<std::uint8_t>(bits);
    // Bottom row first: blue, white; then red, green. B, G, R(, A) per pixel; rows padded to 4.
    const std::vector<std::vector<std::uint8_t>> rows32 = {{255, 0, 0, 255, 255, 255, 255, 0},
                                                           {0, 0, 255, 255, 0, 255, 0, 255}};
    const std::vector<std::vector<std::uint8_t>> rows24 = {{255, 0, 0, 255, 255, 255, 0, 0},
                                                           {0, 0, 255, 0, 255, 0, 0, 0}};
    for (const auto& row : bits == 32 ? rows32 : rows24) b.insert(b.end(), row.begin(), row.end());
    // AND mask, 4 bytes a row: the bottom row's second pixel is transparent.
    const std::vector<std::uint8_t> mask = {0x40, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), mask.begin(), mask.end());
    return b;
}

std::vector<std::uint8_t> png(const std::vector<std::uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 2;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call, with a null buffer, only reports the size needed; the second writes into a
    // buffer of that size. A row stride of 0 lets libpng derive it from the width and format.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

TEST(IconFile, TheFirstImageIsDecodedFromEachStoredForm) {
    // Top row first, 4 bytes per pixel, so the decoder must reverse the bitmap's bottom-up rows;
    // the white pixel has alpha 0 in every form.
    const std::vector<std::uint8_t> expected = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0};
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> forms = {
        {"32-bit bitmap", bitmap(32)}, {"24-bit bitmap with mask", bitmap(24)}, {"PNG", png(expected)}};
    for (const auto& [name, image] : forms) {
        const auto decoded = decode_first_icon_image(icon_file(image));
        ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error();
        EXPECT_EQ(decoded->width, 2u) << name;
        EXPECT_EQ(decoded->height, 2u) << name;
        EXPECT_EQ(decoded->rgba, expected) << name;
    }
}

TEST(IconFile, DamagedFilesAreRefused) {
    auto outside = icon_file(bitmap(32));
    outside[18] = 200;  // the image's offset points past the end
    auto short_bitmap = bitmap(32);
    short_bitmap.resize(40 + 8);  // half the colours, no mask
    // The size field is written from this shorter image, so the file passes the offset check and
    // fails only on the bitmap's own length.
    const auto truncated = icon_file(short_bitmap);
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, "not an icon file"},
        {{0, 0, 2, 0, 1, 0}, "not an icon file"},
        {{0, 0, 1, 0, 0, 0}, "icon file holds no image"},
        {outside, "icon image lies outside the file"},
        {truncated, "icon bitmap is truncated"},
    };
    for (const auto& [file, error] : cases) {
        const auto decoded = decode_first_icon_image(file);
        ASSERT_FALSE(decoded.has_value()) << error;
        EXPECT_EQ(decoded.error(), error);
    }
}

}  // namespace
}  // namespace kestrovane::desktop
