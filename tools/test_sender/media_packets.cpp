/*
 * Builds the bytes a test sender puts on its media connections: little-endian mirroring headers,
 * big-endian RTP headers, and payloads encrypted with OpenSSL. A CtrStream owns one cipher
 * context, derived from a stream connection id and the session key, and keeps it across calls.
 * Payloads must therefore go through apply in the order they are sent. Audio frames instead get a
 * fresh CBC context each.
 */
#include "tools/test_sender/media_packets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrovane::test_sender {
namespace {

// Writes the low `width` bytes of `value`, least significant first; the caller sizes `out`. put_be
// below writes the same bytes most significant first, so 0x1234 in width 2 gives 12 34.
void put_le(Bytes& out, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_be(Bytes& out, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The label's bytes come first and the key's 16 bytes follow; only the first 16 of the 64 digest
// bytes are kept.
Key16 labelled_hash(const std::string& label, const Key16& key) {
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), key.begin(), key.end());
    std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
    SHA512(input.data(), input.size(), digest.data());
    Key16 out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Owned by unique_ptr so the context is freed on every path, including the throws that follow its
// creation.
CipherContext new_context() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    return context;
}

}  // namespace

Bytes mirroring_header(std::uint8_t type, std::uint8_t subtype, std::uint64_t timestamp,
                       std::uint32_t payload_size) {
    // 128 zero bytes: size at 0 to 3, type at 4, subtype at 5, timestamp at 8 to 15, and
    // everything else stays zero. A 1000-byte payload gives e8 03 00 00 in the first four bytes.
    Bytes header(128, 0);
    put_le(header, 0, payload_size, 4);
    header[4] = type;
    header[5] = subtype;
    put_le(header, 8, timestamp, 8);
    return header;
}

Bytes mirroring_packet(std::uint8_t type, std::uint8_t subtype, std::uint64_t timestamp,
                       std::span<const std::uint8_t> payload) {
    Bytes packet = mirroring_header(type, subtype, timestamp, static_cast<std::uint32_t>(payload.size()));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::pair<Key16, Key16> derive_connection_key(std::uint64_t stream_connection_id, const Key16& session_key) {
    // The id goes in as decimal text, so id 42 appends the characters 4 and 2 to each label.
    const std::string digits = std::to_string(stream_connection_id);
    return {labelled_hash("AirPlayStreamKey" + digits, session_key),
            labelled_hash("AirPlayStreamIV" + digits, session_key)};
}

// Kept in the source file so the header need not include OpenSSL. The destructor and moves are
// defaulted here for the same reason, where Context is complete.
struct CtrStream::Context {
    CipherContext cipher = new_context();
};

CtrStream::CtrStream(std::uint64_t stream_connection_id, const Key16& session_key)
    : context_(std::make_unique<Context>()) {
    const auto [key, iv] = derive_connection_key(stream_connection_id, session_key);
    if (EVP_EncryptInit_ex(context_->cipher.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1) {
        throw std::runtime_error("AES-128-CTR set-up failed");
    }
}

CtrStream::~CtrStream() = default;
CtrStream::CtrStream(CtrStream&&) noexcept = default;
CtrStream& CtrStream::operator=(CtrStream&&) noexcept = default;

// Encrypts in place. CTR encryption and decryption are the same operation, so this one call serves
// both, and the keystream position advances by data.size() on each call.
void CtrStream::apply(std::span<std::uint8_t> data) {
    if (data.empty()) return;
    int written = 0;
    if (EVP_EncryptUpdate(context_->cipher.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) != 1) {
        throw std::runtime_error("AES-128-CTR failed");
    }
}

Bytes encrypt_audio(std::span<const std::uint8_t> frame, const Key16& key, const Key16& iv) {
    Bytes out(frame.begin(), frame.end());
    // Only whole blocks are encrypted, with padding off, so no final step is needed. A 200-byte
    // frame has its first 192 bytes encrypted and its last 8 left clear, and a frame under 16
    // bytes is returned unchanged.
    const std::size_t whole = frame.size() / 16 * 16;
    if (whole == 0) return out;
    CipherContext context = new_context();
    int written = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &written, frame.data(), static_cast<int>(whole)) != 1) {
        throw std::runtime_error("AES-128-CBC failed");
    }
    return out;
}

Bytes rtp_packet(const RtpHeader& header, std::span<const std::uint8_t> payload) {
    Bytes packet(12, 0);
    // 0x80 sets RTP version 2 with no padding, extension or contributing sources, which fixes the
    // header at 12 bytes.
    packet[0] = 0x80;
    // The marker goes in the top bit and the payload type in the low seven.
    packet[1] = static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7f));
    put_be(packet, 2, header.sequence, 2);
    put_be(packet, 4, header.timestamp, 4);
    put_be(packet, 8, header.ssrc, 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

}  // namespace kestrovane::test_sender
