/*
 * Tests load_or_create_identity, which creates an identity file on first use and reads it back
 * afterwards, plus the device id and mDNS host name derived from it. The file holds two lines: an
 * id, then a base64 Ed25519 seed. The tests cover the file's exact bytes and permissions, which
 * layouts are accepted, the verbatim text of each failure, an I/O failure when the path or its
 * parent is unusable, and creation racing between threads.
 */
#include "receiver/identity.hpp"
#include "receiver/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>

namespace kestrovane::receiver {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// RFC 8032 section 7.1, test 1.
const std::string kSeedBase64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const PublicKey kPublicKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                              0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                              0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// The path sits two directory levels below the temporary directory, so creation must also make the
// missing parents.
TEST(Identity, CreatesTwoLineFileOnceAndReloadsTheSame) {
    TempDir dir;
    const auto path = dir.path() / "config" / "nested" / "identity";
    auto created = load_or_create_identity(path);
    ASSERT_TRUE(created.has_value()) << created.error().text();

    const std::string content = read_file(path);
    // The first line must be a random (version 4) UUID, with the variant nibble 8, 9, a or b; the
    // second line must be 43 base64 characters plus one '=', which is the encoding of a 32-byte
    // seed.
    EXPECT_TRUE(std::regex_match(
        content, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n[A-Za-z0-9+/]{43}=\n")))
        << content;
    // 36 UUID characters, a line feed, 44 base64 characters and a line feed give 36 + 1 + 44 + 1 =
    // 82 bytes.
    EXPECT_EQ(content.size(), 82u);
    EXPECT_EQ(created->id(), content.substr(0, 36));

    // The file is readable and writable by its owner only, and each directory created on the way
    // gets mode 0700.
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.parent_path().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Only the identity file is left: the temporary file was removed after the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

    // A second call must read the existing file and leave its bytes alone, not make a new
    // identity.
    auto loaded = load_or_create_identity(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->id(), created->id());
    EXPECT_EQ(loaded->public_key(), created->public_key());
    EXPECT_EQ(loaded->device_id(), created->device_id());
    EXPECT_EQ(read_file(path), content);
}

TEST(Identity, DerivesTheEd25519PublicKeyAndDeviceIdFromTheSeed) {
    TempDir dir;
    const auto path = dir.path() / "identity";
    // The seed comes from the published vector, so the public key it derives must equal kPublicKey
    // exactly.
    const std::string base = "receiver\n" + kSeedBase64;
    // Line endings, a missing final line feed and extra lines do not change the identity; the
    // first line is taken as it is, UUID or not.
    for (const std::string& content : {base + "\n", base + "\r\n", base, base + "\nthird line\n"}) {
        write_file(path, content);
        auto identity = load_or_create_identity(path);
        ASSERT_TRUE(identity.has_value()) << identity.error().text();
        EXPECT_EQ(identity->id(), "receiver");
        EXPECT_EQ(identity->public_key(), kPublicKey);
        // The device id is the key's first six bytes with the first one altered: 0xd7 becomes D6,
        // so its lowest bit is cleared.
        EXPECT_EQ(device_id_colon_hex(*identity), "D6:5A:98:01:82:B1");
        EXPECT_EQ(device_id_hex(*identity), "D65A980182B1");
        EXPECT_EQ(mdns_host_name(*identity), "kestrovane-d65a980182b1.local.");
        // Loading never rewrites an accepted file into a normalised form.
        EXPECT_EQ(read_file(path), content);
    }
}

TEST(Identity, MalformedFilesFailWithTheirTexts) {
    // Each of these encodes a seed of the wrong length, and a wrong length is reported as
    // malformed rather than as a base64 error.
    const std::string seed31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";   // 31 bytes
    const std::string seed33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";   // 33 bytes
    struct Case {
        std::string content;
        std::string error;
    };
    // Texts are compared whole, so any change to an error message breaks this table. An empty
    // first line, a missing or empty second line and a wrong seed length all give the same
    // malformed text. Only a single carriage return before the line feed is dropped, so in the
    // last base64 case the other one reaches the decoder. A byte of 0xff is never valid UTF-8.
    const Case cases[] = {
        {"", "identity file is malformed"},
        {"\n" + kSeedBase64 + "\n", "identity file is malformed"},
        {"receiver\n", "identity file is malformed"},
        {"receiver", "identity file is malformed"},
        {"receiver\n\n", "identity file is malformed"},
        {"receiver\n" + seed31 + "\n", "identity file is malformed"},
        {"receiver\n" + seed33 + "\n", "identity file is malformed"},
        {"receiver\n" + kSeedBase64 + " \n", "identity base64 error: Invalid symbol 61, offset 43."},
        {"receiver\n" + kSeedBase64.substr(0, 43) + "\n", "identity base64 error: Invalid padding"},
        {"receiver\n" + kSeedBase64.substr(0, 43) + "\r\r\n", "identity base64 error: Invalid symbol 13, offset 43."},
        {"rec\xff\n" + kSeedBase64 + "\n", "identity I/O error: stream did not contain valid UTF-8"},
    };
    TempDir dir;
    const auto path = dir.path() / "identity";
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto identity = load_or_create_identity(path);
        ASSERT_FALSE(identity.has_value()) << c.content;
        EXPECT_EQ(identity.error().text(), c.error) << c.content;
        // A broken file is never repaired or replaced.
        EXPECT_EQ(read_file(path), c.content);
    }
}

// A directory at the path cannot be read as a file, and the OS error text is passed through with
// its number.
TEST(Identity, UnreadablePathIsAnIoError) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "identity");
    auto identity = load_or_create_identity(dir.path() / "identity");
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().text(), "identity I/O error: Is a directory (os error 21)");
}

// The parent path is an ordinary file, so making the parent directory fails with "File exists".
TEST(Identity, ParentThatIsAFileIsAnIoError) {
    TempDir dir;
    write_file(dir.path() / "config", "");
    auto identity = load_or_create_identity(dir.path() / "config" / "identity");
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().text(), "identity I/O error: File exists (os error 17)");
}

// Eight threads call load_or_create_identity on one missing file at the same time. The jthreads
// join when their vector leaves the inner scope, so every result has been written before the
// checks run.
TEST(Identity, ConcurrentCreationsEndWithOneIdentity) {
    TempDir dir;
    const auto path = dir.path() / "identity";
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads);
    std::vector<std::string> errors(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                auto identity = load_or_create_identity(path);
                if (identity) ids[i] = identity->id();
                else errors[i] = identity.error().text();
            });
        }
    }
    // Every thread, whether it wrote the file or lost the race, must report the id that ended up
    // on disk, with no error; a single directory entry means no temporary file was left over.
    const std::string on_disk = read_file(path).substr(0, 36);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(ids[i], on_disk);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The link exists but points at nothing. The call must fail, must not create the link's target,
// and must leave the link as the only entry.
TEST(Identity, DanglingLinkAtThePathFailsInsteadOfLooping) {
    TempDir dir;
    const auto path = dir.path() / "identity";
    std::filesystem::create_symlink(dir.path() / "missing", path);
    auto identity = load_or_create_identity(path);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().text(), "identity I/O error: File exists (os error 17)");
    // Neither the link's target nor a temporary file was left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Key bytes 1 to 5 are 0 to 4, so only the first byte varies. The expected results show that bit 0
// of the first byte is always cleared and bit 1 always set: 0xFF gives FE, 0x00 gives 02, and 0x03
// gives 02.
TEST(Identity, DeviceIdForms) {
    struct Case {
        std::uint8_t first;
        std::string colon, hex, host;
    };
    const Case cases[] = {
        {0xFF, "FE:00:01:02:03:04", "FE0001020304", "kestrovane-fe0001020304.local."},
        {0x00, "02:00:01:02:03:04", "020001020304", "kestrovane-020001020304.local."},
        {0x03, "02:00:01:02:03:04", "020001020304", "kestrovane-020001020304.local."},
    };
    for (const auto& c : cases) {
        PublicKey key{};
        key[0] = c.first;
        for (std::uint8_t i = 1; i < 32; ++i) key[i] = i - 1;
        const DeviceId id = device_id_from_public_key(key);
        EXPECT_EQ(device_id_colon_hex(id), c.colon);
        EXPECT_EQ(device_id_hex(id), c.hex);
        EXPECT_EQ(mdns_host_name(id), c.host);
    }
}

}  // namespace
}  // namespace kestrovane::receiver
