#include "desktop/account_store.hpp"

#include "core/file_io.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane::desktop {

namespace {

// The token goes into an HTTP header: a line break or other control character there could end
// the header early or smuggle in another one.
bool holds_control_character(std::string_view token) {
    return std::ranges::any_of(token, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

}  // namespace

Account AccountStore::snapshot() const {
    std::shared_lock lock(mutex_);
    return account_;
}

std::expected<void, std::string> store_auth_token(AccountStore& store, const std::filesystem::path& auth_path,
                                                  std::string_view token) {
    // White space at the ends is dropped when the token is read back, so only what stays counts.
    if (holds_control_character(text::trim_white_space(token))) {
        return std::unexpected(std::string(token_control_characters_text));
    }
    std::unique_lock lock(store.mutex_);
    const int fd = ::open(auth_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // A file left by something else may be readable by others: the token must not be.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (error == 0) error = file_io::write_all_and_sync(fd, token);
    ::close(fd);
    if (error != 0) return std::unexpected(file_io::write_error_text(error));
    store.account_ = Account::signed_out();
    return {};
}

std::expected<std::string, std::string> read_auth_token(const std::filesystem::path& auth_path) {
    const auto content = file_io::read_whole_file(auth_path);
    if (!content || !text::is_valid_utf8(*content)) return std::unexpected(std::string(not_signed_in_text));
    return std::string(text::trim_white_space(*content));
}

std::expected<void, std::string> apply_account(AccountStore& store, const std::filesystem::path& auth_path,
                                               std::optional<std::string> expected_token, Account account) {
    std::unique_lock lock(store.mutex_);
    if (expected_token) {
        const auto token = read_auth_token(auth_path);
        if (!token) return std::unexpected(token.error());
        if (*token != *expected_token) return std::unexpected(std::string(account_changed_text));
    }
    if (!account.is_logged_in) {
        struct stat info{};
        if (::stat(auth_path.c_str(), &info) == 0 && ::unlink(auth_path.c_str()) != 0) {
            return std::unexpected(os_error_text(errno));
        }
    }
    store.account_ = std::move(account);
    return {};
}

}  // namespace kestrovane::desktop
