/*
 * Checks the stream cipher helpers against known answers and against each other.
 * `derive_stream_key` turns a 64-bit id and a 16-byte key into a key and IV, and `MirroringCipher`
 * applies a counter-mode keystream built from that pair. `decrypt_audio` decrypts whole CBC blocks
 * with a given key and IV. The counter-mode output is compared with a reference keystream computed
 * here block by block with OpenSSL. Wrong key or IV lengths must be refused with an error kind,
 * the offending length and an exact message.
 */
#include "core/protocol/stream_cipher.hpp"

#include "core/protocol/tests/hex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>

namespace kestrovane::protocol {
namespace {

using testing::from_hex;
using testing::to_hex;

// The key bytes are 0, 1, …, 15 in order, a fixed input that makes every derivation in these tests
// reproducible.
std::vector<std::uint8_t> counting_key() {
    std::vector<std::uint8_t> key(16);
    std::iota(key.begin(), key.end(), 0);
    return key;
}

// The ids 0, 1 and the largest `uint64_t` cover both ends of the id range. Key and IV are compared
// as hex text.
TEST(DeriveStreamKey, KnownAnswers) {
    struct Case {
        std::uint64_t id;
        const char* key;
        const char* iv;
    };
    const Case cases[] = {
        {0, "82930c24485d72e09704f37f9134a81e", "30cad22e2b86b8fe3e210e9f3e575b66"},
        {1, "d31161cd3e03742842df3b5c67ef9b0d", "8cf1f9feff05756d12f3b0c595996680"},
        {18446744073709551615ull, "0f41b45422b2a9fa3970b7dea5121a9d", "8dc9a97f111cbe9acf908231e24856e4"},
    };
    for (const Case& c : cases) {
        auto derived = derive_stream_key(c.id, counting_key());
        // ASSERT stops this test on failure, so `derived->` is never reached on an error result.
        ASSERT_TRUE(derived.has_value()) << c.id;
        EXPECT_EQ(to_hex(derived->key), c.key) << c.id;
        EXPECT_EQ(to_hex(derived->iv), c.iv) << c.id;
    }
}

// The lengths 0, 15 and 17 sit on both sides of the only accepted length. `derive_stream_key` and
// `MirroringCipher::create` must both refuse them, and the error must carry the length it got.
TEST(DeriveStreamKey, RefusesKeysOtherThan16Bytes) {
    for (std::size_t length : {0u, 15u, 17u}) {
        std::vector<std::uint8_t> key(length);
        auto derived = derive_stream_key(1, key);
        ASSERT_FALSE(derived.has_value());
        EXPECT_EQ(derived.error(), (CipherError{CipherError::Kind::KeyLength, length}));
        auto cipher = MirroringCipher::create(1, key);
        ASSERT_FALSE(cipher.has_value());
        EXPECT_EQ(cipher.error().message(), "audio AES key must contain 16 bytes, got " + std::to_string(length));
    }
}

// NIST SP 800-38A F.5.1, CTR-AES128.Encrypt.
TEST(MirroringCipher, NistCtrVector) {
    // The StreamKey is filled directly from known key and IV bytes, which bypasses derivation and
    // tests the counter mode on its own.
    StreamKey key{};
    auto k = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    auto iv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::copy(k.begin(), k.end(), key.key.begin());
    std::copy(iv.begin(), iv.end(), key.iv.begin());
    auto data = from_hex(
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    MirroringCipher cipher(key);
    cipher.apply_keystream(data);
    EXPECT_EQ(to_hex(data),
              "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
              "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
}

// The keystream computed block by block from AES-128 itself, the counter carried by hand.
std::vector<std::uint8_t> reference_keystream(const StreamKey& key, std::size_t blocks) {
    // The counter block is encrypted with AES-128 in ECB mode, one 16-byte block per keystream
    // block. The counter is then incremented as a 128-bit big-endian number.
    std::vector<std::uint8_t> out(blocks * 16);
    std::array<std::uint8_t, 16> counter = key.iv;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.key.data(), nullptr);
    // Padding is turned off because only whole 16-byte counter blocks are encrypted and no final
    // call is made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        int written = 0;
        EVP_EncryptUpdate(ctx, out.data() + b * 16, &written, counter.data(), 16);
        // The loop adds one to the last byte. If that byte wraps to 0, the carry moves one byte
        // left, and the loop stops at the first byte that did not wrap. For example, a counter
        // ending in ff ff becomes 00 00 with 1 added to the byte before them. An all-ff counter
        // becomes all zeros, which is the wrap modulo 2^128.
        for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// With the first IV, the step after the first block must carry from byte 8 into byte 7, which a
// counter kept only in the low eight bytes would miss. With the second IV, the third block uses
// all ff and the fourth wraps to all zeros.
TEST(MirroringCipher, CounterCarriesAcrossAllSixteenBytes) {
    const char* ivs[] = {
        "0123456789abcdefffffffffffffffff",  // low half all ones: carry into the high half
        "fffffffffffffffffffffffffffffffe",  // wraps modulo 2^128
    };
    for (const char* iv_hex : ivs) {
        StreamKey key{};
        key.key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        auto iv = from_hex(iv_hex);
        std::copy(iv.begin(), iv.end(), key.iv.begin());
        // Counter mode XORs the keystream into the data, so applying it to zeros leaves the
        // keystream itself.
        std::vector<std::uint8_t> zeros(4 * 16);
        MirroringCipher cipher(key);
        cipher.apply_keystream(zeros);
        EXPECT_EQ(to_hex(zeros), to_hex(reference_keystream(key, 4))) << iv_hex;
    }
}

// The 49 bytes are not a whole number of blocks. The pieces 5, 0, 11, 0 and 33 add up to 49, and 5
// + 11 ends exactly on the first block boundary. The cipher must therefore remember its position
// inside a partly used block between calls, and zero-length calls must change nothing.
TEST(MirroringCipher, PiecesGiveTheSameBytesAsTheWhole) {
    std::vector<std::uint8_t> whole(49);
    std::iota(whole.begin(), whole.end(), 7);
    std::vector<std::uint8_t> pieces = whole;

    auto one = MirroringCipher::create(42, counting_key());
    auto other = MirroringCipher::create(42, counting_key());
    ASSERT_TRUE(one && other);
    one->apply_keystream(whole);

    // Each `first(size)` is a view into `pieces`, so the keystream is applied in place, and `rest`
    // then moves past the bytes just handled.
    std::span<std::uint8_t> rest(pieces);
    for (std::size_t size : {5u, 0u, 11u, 0u, 33u}) {
        other->apply_keystream(rest.first(size));
        rest = rest.subspan(size);
    }
    EXPECT_EQ(whole, pieces);

    // Both keystreams are still in step after the pieces.
    std::vector<std::uint8_t> next_a(20), next_b(20);
    // After 49 bytes, both ciphers stand one byte into their fourth block, so the next 20 bytes
    // must match.
    one->apply_keystream(next_a);
    other->apply_keystream(next_b);
    EXPECT_EQ(next_a, next_b);
}

// `create` with the same id and key must use the derived key and IV unchanged. Thirty-two zero
// bytes expose exactly two keystream blocks.
TEST(MirroringCipher, UsesTheDerivedKeyAndIv) {
    auto derived = derive_stream_key(7, counting_key());
    ASSERT_TRUE(derived);
    auto cipher = MirroringCipher::create(7, counting_key());
    ASSERT_TRUE(cipher);
    std::vector<std::uint8_t> zeros(32);
    cipher->apply_keystream(zeros);
    EXPECT_EQ(zeros, reference_keystream(*derived, 2));
}

// NIST SP 800-38A F.2.2, CBC-AES128.Decrypt.
const char* const kCbcKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kCbcIv = "000102030405060708090a0b0c0d0e0f";
const char* const kCbcCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
const char* const kCbcPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(DecryptAudio, NistCbcVectorAgainEachCall) {
    // The same call is made twice with the same inputs, and both results must be identical.
    for (int call = 0; call < 2; ++call) {  // every call restarts the chain at the IV
        auto plain = decrypt_audio(from_hex(kCbcCipher), from_hex(kCbcKey), from_hex(kCbcIv));
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(to_hex(*plain), kCbcPlain);
    }
}

// Truncating to 37 bytes leaves two whole blocks plus 5 trailing bytes. Bytes 32 and 36 are
// overwritten so the tail is not just a prefix of the third ciphertext block. The whole blocks
// must decrypt normally, and the 5 tail bytes must come back exactly as they were given.
TEST(DecryptAudio, TrailingPartialBlockIsLeftAsItWas) {
    auto payload = from_hex(kCbcCipher);
    payload.resize(37);
    payload[32] = 0xA0;
    payload[36] = 0xA4;
    auto plain = decrypt_audio(payload, from_hex(kCbcKey), from_hex(kCbcIv));
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 37u);
    // Thirty-two bytes are 64 hex characters, hence the `substr(0, 64)`.
    EXPECT_EQ(to_hex(std::span(*plain).first(32)), std::string(kCbcPlain).substr(0, 64));
    EXPECT_EQ(to_hex(std::span(*plain).subspan(32)), to_hex(std::span(payload).subspan(32)));

    // Payloads of 0 and 15 bytes hold no whole block, so they succeed and come back unchanged.
    for (std::size_t length : {0u, 15u}) {
        std::vector<std::uint8_t> short_payload(length, 0x5A);
        auto same = decrypt_audio(short_payload, from_hex(kCbcKey), from_hex(kCbcIv));
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(*same, short_payload);
    }
}

// Only the IV is wrong in the first case, so IvLength is reported. In the second case both are
// wrong and KeyLength wins, which shows the key is checked first. In the third case the IV is
// valid and the 17-byte key is refused.
TEST(DecryptAudio, ChecksTheKeyBeforeTheIv) {
    struct Case {
        std::size_t key, iv;
        CipherError error;
        const char* text;
    };
    const Case cases[] = {
        {16, 12, {CipherError::Kind::IvLength, 12}, "audio AES IV must contain 16 bytes, got 12"},
        {10, 12, {CipherError::Kind::KeyLength, 10}, "audio AES key must contain 16 bytes, got 10"},
        {17, 16, {CipherError::Kind::KeyLength, 17}, "audio AES key must contain 16 bytes, got 17"},
    };
    for (const Case& c : cases) {
        // The payload is two whole zero blocks, so only the key and IV sizes can cause the error.
        auto result = decrypt_audio(std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(c.key),
                                    std::vector<std::uint8_t>(c.iv));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(result.error().message(), c.text);
    }
}

}  // namespace
}  // namespace kestrovane::protocol
