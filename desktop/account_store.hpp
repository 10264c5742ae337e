#pragma once
// The signed-in account and the sign-in token file `.auth`. The store's lock is held across the
// file operations, so the file and the stored account always change together. The token is a
// secret: the file is created with mode 0600, and nothing here logs.

#include "desktop/records.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kestrovane::desktop {

// One Account behind a blocking reader-writer lock; starts signed out. Taken only in synchronous
// code and never together with another lock of the desktop.
class AccountStore {
public:
    Account snapshot() const;

    // Runs `f` with the stored account while the read lock is held (to emit it before it can change).
    template <typename F>
    decltype(auto) with_account(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const Account&>(account_));
    }

private:
    friend std::expected<void, std::string> store_auth_token(AccountStore&, const std::filesystem::path&,
                                                             std::string_view);
    friend std::expected<void, std::string> apply_account(AccountStore&, const std::filesystem::path&,
                                                          std::optional<std::string>, Account);

    mutable std::shared_mutex mutex_;
    Account account_ = Account::signed_out();
};

// What reading the token file answers when there is no readable token.
inline constexpr std::string_view not_signed_in_text = "请先登录 Kestrovane";
// What apply_account answers when the file holds another token than the one the caller used.
inline constexpr std::string_view account_changed_text = "登录账户已更改";
// What store_auth_token answers for a token that could not go into a request header.
inline constexpr std::string_view token_control_characters_text = "the sign-in token contains control characters";

// Writes the token to the file as given (created or truncated, mode 0600, flushed) and signs the
// stored account out, under the write lock. A token that, trimmed of white space, still holds a
// control character (C0 or DEL) is refused and nothing is written.
std::expected<void, std::string> store_auth_token(AccountStore& store, const std::filesystem::path& auth_path,
                                                  std::string_view token);

// The file's text trimmed of white space (an empty file gives the empty token), or
// not_signed_in_text when it cannot be read as UTF-8 text. Takes no lock.
std::expected<std::string, std::string> read_auth_token(const std::filesystem::path& auth_path);

// Under the write lock: when a token is expected, the file must still hold it (else
// not_signed_in_text or account_changed_text); a signed-out account deletes the file when it
// exists; then the account is stored. On any failure the stored account stays as it was.
std::expected<void, std::string> apply_account(AccountStore& store, const std::filesystem::path& auth_path,
                                               std::optional<std::string> expected_token, Account account);

}  // namespace kestrovane::desktop
