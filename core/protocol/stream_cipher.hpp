#pragma once
// AES-128 stream ciphers of a session's media: the per-connection key derivation of a mirroring
// stream, the CTR keystream that runs on across one mirroring connection's video payloads, and the
// CBC decryption of one audio packet.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrovane::protocol {

struct CipherError {
    enum class Kind { KeyLength, IvLength };
    Kind kind;
    std::uint64_t length;  // the length that was given

    std::string message() const;
    bool operator==(const CipherError&) const = default;
};

// The AES key and IV of one mirroring connection.
struct StreamKey {
    std::array<std::uint8_t, 16> key;
    std::array<std::uint8_t, 16> iv;
    bool operator==(const StreamKey&) const = default;
};

std::expected<StreamKey, CipherError> derive_stream_key(std::uint64_t stream_connection_id,
                                                        std::span<const std::uint8_t> stream_key);

// One continuous AES-128-CTR keystream; the counter is the IV as a big-endian 128-bit number,
// carrying across all 16 bytes. Owned by the one task that reads its mirroring connection.
class MirroringCipher {
public:
    // Derives the connection's key and IV from the session's stream key.
    static std::expected<MirroringCipher, CipherError> create(std::uint64_t stream_connection_id,
                                                              std::span<const std::uint8_t> stream_key);
    explicit MirroringCipher(const StreamKey& key);

    // XORs the data with the next bytes of the keystream, in place. Pieces of any sizes give the
    // same bytes as the whole sequence at once.
    void apply_keystream(std::span<std::uint8_t> data);

private:
    struct ContextDeleter {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context_;
};

// AES-128-CBC over the whole 16-byte blocks of one audio payload, the chain starting at the IV;
// the trailing 0 to 15 bytes are returned unchanged. Nothing is chained between calls and no
// padding is removed.
std::expected<std::vector<std::uint8_t>, CipherError> decrypt_audio(std::span<const std::uint8_t> payload,
                                                                    std::span<const std::uint8_t> key,
                                                                    std::span<const std::uint8_t> iv);

}  // namespace kestrovane::protocol
