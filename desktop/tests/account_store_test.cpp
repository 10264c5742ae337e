/*
 * Tests of AccountStore and its token file: storing a token privately and reading it back trimmed,
 * refusing tokens with control characters, and the rules apply_account keeps when a fetched
 * account or a sign-out must match the token still on disk. Each test gets a fresh temporary
 * directory through the AuthFile fixture. sign_in puts the store into a signed-in state by calling
 * apply_account with no expected token, so the file is not touched. Checks on store.snapshot()
 * show whether a failed call left the account as it was.
 */
#include "desktop/account_store.hpp"

#include "receiver/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrovane::desktop {
namespace {

// Signed in with email and name but no avatar; failure cases compare snapshots against it to prove
// the store was left unchanged.
const Account signed_in{true, "a@example.com", "A", std::nullopt};

class AuthFile : public ::testing::Test {
protected:
    void put(const std::string& content) { receiver::testing::write_file(path, content); }
    std::string read() const { return receiver::testing::read_file(path); }
    unsigned mode() const {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // Keeps only the permission bits, so a regular file with mode 0100600 compares as 0600.
        return info.st_mode & 07777;
    }
    // Signs the store in without touching the file.
    void sign_in() { ASSERT_TRUE(apply_account(store, path, std::nullopt, signed_in)); }

    receiver::testing::TempDir temp;
    // dir and path come after temp because members are built in declaration order; moving temp
    // below them would read a directory not yet made.
    std::filesystem::path dir = temp.path();
    std::filesystem::path path = dir / ".auth";
    AccountStore store;
};

TEST_F(AuthFile, TheStoreStartsSignedOut) {
    EXPECT_EQ(store.snapshot(), Account::signed_out());
    EXPECT_EQ(to_json(store.snapshot()), R"({"isLoggedIn":false,"email":null,"name":null,"avatarUrl":null})");
}

TEST_F(AuthFile, StoredAsGivenPrivateAndReadBackTrimmed) {
    struct Case {
        std::string token;
        std::string read_back;
    };
    // Bytes are written exactly as given, and only the read-back is trimmed. The third case loses
    // its trailing multibyte sequence as well as its ASCII white space, while the fourth keeps its
    // inner non-ASCII bytes.
    const Case cases[] = {
        {"abc.def\n", "abc.def"},
        {"", ""},
        {" \t tok\xe2\x80\x83 \r\n", "tok"},
        {"x\xc3\xa9y", "x\xc3\xa9y"},
    };
    for (const auto& c : cases) {
        // Signed in again on each pass, because storing a token signs the store out, as the last
        // check of the loop asserts.
        sign_in();
        ASSERT_TRUE(store_auth_token(store, path, c.token)) << c.token;
        EXPECT_EQ(read(), c.token);
        EXPECT_EQ(mode(), 0600u);
        EXPECT_EQ(read_auth_token(path), c.read_back);
        EXPECT_EQ(store.snapshot(), Account::signed_out()) << "a new token signs the account out until it is fetched";
    }
}

TEST_F(AuthFile, AFileOthersCouldReadIsMadePrivate) {
    put("old token");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(store_auth_token(store, path, "new"));
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(read(), "new");
}

TEST_F(AuthFile, ATokenWithControlCharactersIsRefused) {
    // Each token holds one kind of control byte: CR and LF, tab, NUL (the length argument keeps
    // the NUL that would end a plain literal), DEL, and a leading or trailing control byte.
    const std::string tokens[] = {"ab\r\nX-Injected: 1", "ab\nc", "a\tb", std::string("a\0b", 3), "a\x7f", "\x01" "abc",
                                  "abc\x1b"};
    put("kept");
    sign_in();
    for (const auto& token : tokens) {
        const auto stored = store_auth_token(store, path, token);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), token_control_characters_text);
        // The refusal happens before any write, so both the file and the signed-in account stay as
        // they were.
        EXPECT_EQ(read(), "kept");
        EXPECT_EQ(store.snapshot(), signed_in);
    }
}

TEST_F(AuthFile, AFailedStoreLeavesTheAccount) {
    sign_in();
    // The parent directory is missing, so the write fails and the OS error text comes back with
    // its errno.
    const auto stored = store_auth_token(store, dir / "missing" / ".auth", "tok");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(store.snapshot(), signed_in);
}

TEST_F(AuthFile, UnreadableTokensAskForASignIn) {
    // A missing file, bytes that are not UTF-8 and a directory all give the same
    // not_signed_in_text.
    EXPECT_EQ(read_auth_token(path).error(), not_signed_in_text);  // missing
    put("\xff\xfe tok");
    EXPECT_EQ(read_auth_token(path).error(), not_signed_in_text);  // not UTF-8
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_auth_token(path).error(), not_signed_in_text);  // a directory
}

TEST_F(AuthFile, ApplyingAnAccount) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no file
        std::optional<std::string> expected_token;
        Account account;
        std::string error;            // empty: success
        bool file_left;
    };
    // With an expected token, the trimmed file must still hold that token. Another token gives
    // account_changed_text and no file gives not_signed_in_text, and both keep the previous
    // account. A 401 for the stored token signs out and deletes the file. A plain sign-out deletes
    // any file. file_left is whether the file exists afterwards.
    const Case cases[] = {
        {"a fetch whose token is still stored", " tok\n", "tok", signed_in, "", true},
        {"a fetch after the token changed", "other", "tok", signed_in, std::string(account_changed_text), true},
        {"a fetch after a sign-out", std::nullopt, "tok", signed_in, std::string(not_signed_in_text), false},
        {"a 401 for the stored token", "tok", "tok", Account::signed_out(), "", false},
        {"a 401 after the token changed", "other", "tok", Account::signed_out(), std::string(account_changed_text), true},
        {"a sign-out", "tok", std::nullopt, Account::signed_out(), "", false},
        {"a sign-out without a file", std::nullopt, std::nullopt, Account::signed_out(), "", false},
    };
    const Account previous{true, "old@example.com", std::nullopt, "https://example.com/a.png"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same signed-in account and no file, so a failure can be
        // checked against previous.
        ASSERT_TRUE(apply_account(store, path, std::nullopt, previous));
        std::filesystem::remove(path);
        if (c.file) put(*c.file);
        const auto applied = apply_account(store, path, c.expected_token, c.account);
        if (c.error.empty()) {
            EXPECT_TRUE(applied.has_value()) << applied.error();
            EXPECT_EQ(store.snapshot(), c.account);
        } else {
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(applied.error(), c.error);
            EXPECT_EQ(store.snapshot(), previous);
        }
        EXPECT_EQ(std::filesystem::exists(path), c.file_left);
    }
}

TEST_F(AuthFile, ASignOutThatCannotDeleteTheFileKeepsTheAccount) {
    sign_in();
    // A non-empty directory at path makes the delete fail with EISDIR, and the sign-out is not
    // applied.
    std::filesystem::create_directories(path / "inside");
    const auto applied = apply_account(store, path, std::nullopt, Account::signed_out());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "Is a directory (os error 21)");
    EXPECT_EQ(store.snapshot(), signed_in);
}

TEST_F(AuthFile, ReadersSeeTheAccountUnderTheLock) {
    sign_in();
    // with_account hands the callback the account under the store's lock and returns what the
    // callback returns.
    EXPECT_EQ(store.with_account([](const Account& account) { return to_json(account); }),
              R"({"isLoggedIn":true,"email":"a@example.com","name":"A","avatarUrl":null})");
}

}  // namespace
}  // namespace kestrovane::desktop
