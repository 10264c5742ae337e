#include "core/protocol/stream_cipher.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <string_view>

namespace kestrovane::protocol {
namespace {

constexpr std::size_t kKeyBytes = 16;

// OpenSSL fails these calls only when it cannot allocate or is misconfigured; neither is a
// property of the input, so they are not part of the error values.
void check(int ok, const char* what) {
    if (ok != 1) {
        throw std::runtime_error(fmt::format("OpenSSL {} failed", what));
    }
}

EVP_CIPHER_CTX* new_context() {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        throw std::bad_alloc();
    }
    return context;
}

// The first 16 bytes of SHA-512 over the label followed by the key.
std::array<std::uint8_t, 16> labelled_hash(std::string_view label, std::span<const std::uint8_t> key) {
    // The longest label is "AirPlayStreamKey" and twenty digits.
    std::array<std::uint8_t, 64> input{};
    std::copy(label.begin(), label.end(), input.begin());
    std::copy(key.begin(), key.end(), input.begin() + label.size());
    std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
    unsigned int digest_length = 0;
    check(EVP_Digest(input.data(), label.size() + key.size(), digest.data(), &digest_length, EVP_sha512(), nullptr),
          "SHA-512");
    std::array<std::uint8_t, 16> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

}  // namespace

std::string CipherError::message() const {
    switch (kind) {
        case Kind::KeyLength:
            return fmt::format("audio AES key must contain 16 bytes, got {}", length);
        case Kind::IvLength:
            return fmt::format("audio AES IV must contain 16 bytes, got {}", length);
    }
    return {};
}

std::expected<StreamKey, CipherError> derive_stream_key(std::uint64_t stream_connection_id,
                                                        std::span<const std::uint8_t> stream_key) {
    if (stream_key.size() != kKeyBytes) {
        return std::unexpected(CipherError{CipherError::Kind::KeyLength, stream_key.size()});
    }
    return StreamKey{
        .key = labelled_hash(fmt::format("AirPlayStreamKey{}", stream_connection_id), stream_key),
        .iv = labelled_hash(fmt::format("AirPlayStreamIV{}", stream_connection_id), stream_key),
    };
}

std::expected<MirroringCipher, CipherError> MirroringCipher::create(std::uint64_t stream_connection_id,
                                                                    std::span<const std::uint8_t> stream_key) {
    auto derived = derive_stream_key(stream_connection_id, stream_key);
    if (!derived) {
        return std::unexpected(derived.error());
    }
    return MirroringCipher(*derived);
}

// OpenSSL's CTR mode keeps the unused rest of the last keystream block between calls and
// increments the counter as one 128-bit big-endian number, which is exactly the keystream wanted.
MirroringCipher::MirroringCipher(const StreamKey& key) : context_(new_context()) {
    check(EVP_EncryptInit_ex(context_.get(), EVP_aes_128_ctr(), nullptr, key.key.data(), key.iv.data()),
          "AES-128-CTR set-up");
}

void MirroringCipher::apply_keystream(std::span<std::uint8_t> data) {
    while (!data.empty()) {
        const int length = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX / 2));
        int written = 0;
        check(EVP_EncryptUpdate(context_.get(), data.data(), &written, data.data(), length), "AES-128-CTR");
        data = data.subspan(static_cast<std::size_t>(length));
    }
}

std::expected<std::vector<std::uint8_t>, CipherError> decrypt_audio(std::span<const std::uint8_t> payload,
                                                                    std::span<const std::uint8_t> key,
                                                                    std::span<const std::uint8_t> iv) {
    if (key.size() != kKeyBytes) {
        return std::unexpected(CipherError{CipherError::Kind::KeyLength, key.size()});
    }
    if (iv.size() != kKeyBytes) {
        return std::unexpected(CipherError{CipherError::Kind::IvLength, iv.size()});
    }
    // One context per thread, set up once, so an audio packet costs no allocation beyond its result.
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context = [] {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> made(new_context(), &EVP_CIPHER_CTX_free);
        check(EVP_DecryptInit_ex(made.get(), EVP_aes_128_cbc(), nullptr, nullptr, nullptr), "AES-128-CBC set-up");
        check(EVP_CIPHER_CTX_set_padding(made.get(), 0), "AES-128-CBC set-up");
        return made;
    }();

    std::vector<std::uint8_t> out(payload.begin(), payload.end());
    const std::size_t whole = out.size() / 16 * 16;
    if (whole == 0) {
        return out;
    }
    check(EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()), "AES-128-CBC set-up");
    std::span<std::uint8_t> blocks(out.data(), whole);
    while (!blocks.empty()) {
        // Whole blocks only, so no block is held back between updates.
        const int length = static_cast<int>(std::min<std::size_t>(blocks.size(), INT_MAX / 32 * 16));
        int written = 0;
        check(EVP_DecryptUpdate(context.get(), blocks.data(), &written, blocks.data(), length), "AES-128-CBC");
        blocks = blocks.subspan(static_cast<std::size_t>(length));
    }
    return out;
}

}  // namespace kestrovane::protocol
