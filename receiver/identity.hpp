#pragma once
// The receiver's persistent identity: an identifier text, an Ed25519 key pair and the 6-byte
// device identifier derived from the public key. Loaded from (or created once in) the file
// `identity`; read-only afterwards and shared by every task.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kestrovane::receiver {

using DeviceId = std::array<std::uint8_t, 6>;
using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;

struct IdentityError {
    enum class Kind { Io, Base64, Malformed };
    Kind kind;
    std::string detail;  // the I/O error's or the base64 decoder's text; empty for Malformed

    // "identity I/O error: {}", "identity base64 error: {}" or "identity file is malformed".
    std::string text() const;
};

class ReceiverIdentity {
public:
    // Derives the public key (Ed25519, RFC 8032) and the device identifier from the seed.
    static std::expected<ReceiverIdentity, IdentityError> from_seed(std::string id, const Seed& seed);

    ReceiverIdentity(ReceiverIdentity&& other) noexcept;
    ReceiverIdentity& operator=(ReceiverIdentity&&) = delete;
    ReceiverIdentity(const ReceiverIdentity&) = delete;
    ReceiverIdentity& operator=(const ReceiverIdentity&) = delete;
    // The seed is a secret: it is wiped here.
    ~ReceiverIdentity();

    const std::string& id() const { return id_; }
    const PublicKey& public_key() const { return public_key_; }
    const DeviceId& device_id() const { return device_id_; }

private:
    ReceiverIdentity() = default;

    std::string id_;
    Seed seed_{};
    PublicKey public_key_{};
    DeviceId device_id_{};
};

// Reads the identity file, or creates it when the path does not exist. An existing file is never
// replaced: a new identity is written to a uniquely named temporary file and hard-linked into place.
std::expected<ReceiverIdentity, IdentityError> load_or_create_identity(const std::filesystem::path& path);

// Bytes 0 to 5 of the public key with the first byte's two lowest bits set to binary 10.
DeviceId device_id_from_public_key(const PublicKey& public_key);

// "02:1A:2B:3C:4D:5E"
std::string device_id_colon_hex(const DeviceId& device_id);
std::string device_id_colon_hex(const ReceiverIdentity& identity);
// "021A2B3C4D5E"
std::string device_id_hex(const DeviceId& device_id);
std::string device_id_hex(const ReceiverIdentity& identity);
// "kestrovane-021a2b3c4d5e.local."
std::string mdns_host_name(const DeviceId& device_id);
std::string mdns_host_name(const ReceiverIdentity& identity);

}  // namespace kestrovane::receiver
