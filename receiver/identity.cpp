/*
 * Loads or creates the receiver's identity file, which holds two lines: an identifier text and the
 * base64 of a 32-byte Ed25519 seed. load_or_create stats the path. An existing file is read,
 * checked as UTF-8, split into lines and decoded. A missing one gets its directories with mode
 * 0700, a random seed from getrandom and a fresh v4 UUID, is written to a temporary file and is
 * then hard-linked into place, so an existing file is never overwritten. Buffers that held the
 * seed or its encoding are wiped with OPENSSL_cleanse, and the device identifier and its text
 * forms come from the public key.
 */
#include "receiver/identity.hpp"

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrovane::receiver {
namespace {

IdentityError io_error(std::string text) { return IdentityError{IdentityError::Kind::Io, std::move(text)}; }
// Wraps an errno value as an Io error carrying the system's text for it.
IdentityError errno_error(int error) { return io_error(os_error_text(error)); }
IdentityError malformed() { return IdentityError{IdentityError::Kind::Malformed, {}}; }

std::expected<std::string, IdentityError> read_text(const std::filesystem::path& path) {
    auto text = file_io::read_whole_file(path);
    if (!text) return std::unexpected(io_error(std::move(text.error())));
    if (!text::is_valid_utf8(*text)) {
        // The rejected bytes may still hold the encoded seed, so they are wiped before the buffer
        // is dropped.
        OPENSSL_cleanse(text->data(), text->size());
        return std::unexpected(io_error("stream did not contain valid UTF-8"));
    }
    return std::move(*text);
}

// Lines as a line reader yields them: split at line feeds, a carriage return just before a line
// feed dropped, a last line without a line feed still counted.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::expected<ReceiverIdentity, IdentityError> parse(std::string_view text) {
    const auto lines = lines_of(text);
    // The identifier line must be non-empty and a second line must exist; anything after the
    // second line is ignored. An empty file yields no lines, and "id\n" yields one, so both are
    // malformed.
    if (lines.empty() || lines[0].empty() || lines.size() < 2) return std::unexpected(malformed());
    auto decoded = base64::decode(lines[1]);
    if (!decoded) return std::unexpected(IdentityError{IdentityError::Kind::Base64, decoded.error()});
    Seed seed;
    // Only a decode of exactly 32 bytes is accepted. The decoded bytes are wiped whether or not
    // they fit, before the size check returns.
    const bool fits = decoded->size() == seed.size();
    if (fits) std::copy(decoded->begin(), decoded->end(), seed.begin());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    if (!fits) return std::unexpected(malformed());
    auto identity = ReceiverIdentity::from_seed(std::string(lines[0]), seed);
    // from_seed copies the seed into the identity, so the local copy is wiped on success and
    // failure alike.
    OPENSSL_cleanse(seed.data(), seed.size());
    return identity;
}

std::expected<ReceiverIdentity, IdentityError> load(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto identity = parse(*text);
    // parse works on views into this text, so the wipe must come after it has finished.
    OPENSSL_cleanse(text->data(), text->size());
    return identity;
}

// Creates the missing ancestors of `dir`; the ones created here get mode 0700 because the
// identity file beside them holds a secret.
std::expected<void, IdentityError> create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat info{};
    if (::stat(dir.c_str(), &info) == 0) {
        // An existing non-directory at this path is reported as EEXIST, with no attempt to create
        // anything.
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(errno_error(EEXIST));  // what creating the directory would answer
    }
    // Any stat failure other than a missing entry, for example EACCES, is returned as it is.
    if (errno != ENOENT) return std::unexpected(errno_error(errno));
    // Walks up to the root first. For "/" the parent equals the path, and for a relative "a" there
    // is no parent, so the recursion stops in both cases.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = create_private_directories(dir.parent_path());
        if (!parent) return parent;
    }
    // EEXIST is tolerated because another process may create the directory between the stat above
    // and this mkdir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
    return {};
}

std::expected<void, IdentityError> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from where it
        // stopped. An interrupted call is retried.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the whole content to a new file (created exclusively, mode 0600) and flushes it to disk.
// Returns the errno of the failure (or file_io::write_zero); the file is removed again when
// anything after its creation fails.
int write_new_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = file_io::write_all_and_sync(fd, content);
    // A close failure counts only when the write itself succeeded, and an interrupted close is not
    // treated as an error.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    // No partial or unsynced file stays behind under the temporary name.
    if (error != 0) ::unlink(path.c_str());
    return error;
}

IdentityError write_error(int error) { return io_error(file_io::write_error_text(error)); }

// Declared ahead because create falls back to load_or_create after losing a race.
std::expected<ReceiverIdentity, IdentityError> load_or_create(const std::filesystem::path& path, bool may_start_over);

std::expected<ReceiverIdentity, IdentityError> create(const std::filesystem::path& path, bool may_start_over) {
    auto directories = create_private_directories(path.parent_path());
    if (!directories) return std::unexpected(directories.error());

    Seed seed;
    auto random = fill_random(seed);
    if (!random) return std::unexpected(random.error());
    auto identity = ReceiverIdentity::from_seed(uuid::v4_hyphenated(), seed);
    std::string encoded = base64::encode(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    // The seed has already been wiped here, so a failed derivation returns its error without
    // leaving a copy behind.
    if (!identity) return identity;

    // The same two-line layout that parse reads back: the identifier, then the base64 seed, each
    // ended by a line feed.
    std::string content = identity->id() + "\n" + encoded + "\n";
    OPENSSL_cleanse(encoded.data(), encoded.size());
    std::filesystem::path temporary = path;
    // For example, "identity" becomes "identity.tmp-" followed by a simple UUID. A new name on
    // each attempt keeps concurrent creators from sharing one temporary file.
    temporary.replace_extension("tmp-" + uuid::v4_simple());

    int error = write_new_file(temporary, content);
    OPENSSL_cleanse(content.data(), content.size());
    if (error == 0) {
        // link fails with EEXIST when the path already exists, so a file another writer put there
        // first is never replaced.
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            // The identity is already in place by now; a failure to remove the temporary name is
            // still returned as an error.
            if (::unlink(temporary.c_str()) != 0) return std::unexpected(errno_error(errno));
            return identity;
        }
        error = errno;
        ::unlink(temporary.c_str());
        struct stat info{};
        // When link failed for some other reason but an entry now exists at the path, it is
        // treated as the EEXIST case so that the entry is loaded.
        if (::stat(path.c_str(), &info) == 0) error = EEXIST;
    }
    // Another writer got there first (or the temporary name was taken): load what is there. Only
    // once, so that a path that keeps refusing the link (a dangling symbolic link) cannot loop.
    if (error == EEXIST && may_start_over) return load_or_create(path, false);
    return std::unexpected(write_error(error));
}

std::expected<ReceiverIdentity, IdentityError> load_or_create(const std::filesystem::path& path, bool may_start_over) {
    struct stat info{};
    // Any entry that stat finds, whatever its type, goes to load. Every stat failure, not only a
    // missing path, leads to creation.
    if (::stat(path.c_str(), &info) == 0) return load(path);
    return create(path, may_start_over);
}

}  // namespace

std::string IdentityError::text() const {
    switch (kind) {
        case Kind::Io: return "identity I/O error: " + detail;
        case Kind::Base64: return "identity base64 error: " + detail;
        case Kind::Malformed: return "identity file is malformed";
    }
    return "identity file is malformed";
}

std::expected<ReceiverIdentity, IdentityError> ReceiverIdentity::from_seed(std::string id, const Seed& seed) {
    // The 32-byte seed is the raw Ed25519 private key; OpenSSL derives the matching public key
    // from it.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key == nullptr) return std::unexpected(io_error("Ed25519 key derivation failed"));
    ReceiverIdentity identity;
    std::size_t length = identity.public_key_.size();
    const int ok = EVP_PKEY_get_raw_public_key(key, identity.public_key_.data(), &length);
    EVP_PKEY_free(key);
    // The public key must fill all 32 bytes. A shorter result is treated as a failed derivation.
    if (ok != 1 || length != identity.public_key_.size()) {
        return std::unexpected(io_error("Ed25519 key derivation failed"));
    }
    identity.id_ = std::move(id);
    identity.seed_ = seed;
    identity.device_id_ = device_id_from_public_key(identity.public_key_);
    return identity;
}

ReceiverIdentity::ReceiverIdentity(ReceiverIdentity&& other) noexcept
    : id_(std::move(other.id_)), seed_(other.seed_), public_key_(other.public_key_), device_id_(other.device_id_) {
    // The arrays are copied, and the source's seed is then wiped, so a moved-from identity holds
    // no secret. Its destructor wipes it once more.
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

ReceiverIdentity::~ReceiverIdentity() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::expected<ReceiverIdentity, IdentityError> load_or_create_identity(const std::filesystem::path& path) {
    return load_or_create(path, true);
}

DeviceId device_id_from_public_key(const PublicKey& public_key) {
    DeviceId id;
    std::copy_n(public_key.begin(), id.size(), id.begin());
    // This keeps the two low bits at binary 10, the locally administered unicast pattern of a MAC
    // address. For example, a first byte 0x1F gives 0x1C | 0x02 = 0x1E.
    id[0] = static_cast<std::uint8_t>((id[0] & 0xFC) | 0x02);
    return id;
}

std::string device_id_colon_hex(const DeviceId& id) {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", id[0], id[1], id[2], id[3], id[4], id[5]);
}

std::string device_id_hex(const DeviceId& id) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", id[0], id[1], id[2], id[3], id[4], id[5]);
}

std::string mdns_host_name(const DeviceId& id) {
    // The hex is upper case from device_id_hex and is lowered only for the host name.
    return fmt::format("kestrovane-{}.local.", text::ascii_lower(device_id_hex(id)));
}

std::string device_id_colon_hex(const ReceiverIdentity& identity) { return device_id_colon_hex(identity.device_id()); }
std::string device_id_hex(const ReceiverIdentity& identity) { return device_id_hex(identity.device_id()); }
std::string mdns_host_name(const ReceiverIdentity& identity) { return mdns_host_name(identity.device_id()); }

}  // namespace kestrovane::receiver
