#pragma once
// The records the desktop hands to the page (command replies and event payloads) and the records
// the account and update service sends. Each is written as compact JSON with its keys in
// declaration order, absent values as null. The service's records are read strictly: a key given
// twice, a missing required member or a value of the wrong kind fails the whole read, members with
// other keys are dropped; the error is the reader's text with line and column.

#include "receiver/config.hpp"
#include "receiver/events.hpp"
#include "receiver/receiver.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::desktop {

inline constexpr std::string_view app_version = "1.1.2";
inline constexpr std::string_view app_platform = "windows";

// The signed-in state shown to the page.
struct Account {
    bool is_logged_in = false;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;

    static Account signed_out() { return Account{}; }
    bool operator==(const Account&) const = default;
};

// The service's reply to GET /user/me.
struct AccountResponse {
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    bool operator==(const AccountResponse&) const = default;
};

struct Announcement {
    std::uint64_t id = 0;
    std::uint64_t revision = 0;
    std::string title;
    std::string body;
    std::optional<std::string> action_label;
    std::optional<std::string> action_url;
    std::string published_at;
    std::optional<std::string> expires_at;
    bool operator==(const Announcement&) const = default;
};

struct AnnouncementsResponse {
    std::vector<Announcement> announcements;
    std::string server_time;
    bool operator==(const AnnouncementsResponse&) const = default;
};

// The newest release as the service offers it, or as the update check rewrote it for the page.
struct LatestVersionResponse {
    std::string version;
    std::optional<std::string> release_notes;
    std::string download_url;
    bool force_update = false;
    std::optional<std::string> published_at;
    bool operator==(const LatestVersionResponse&) const = default;
};

// The snapshot the page draws itself from; version and platform are the constants above.
struct AppState {
    receiver::ReceiverStatus status = receiver::ReceiverStatus::Stopped;
    receiver::ReceiverConfig settings;
    std::vector<receiver::SessionView> sessions;
    Account account;
    std::optional<std::string> last_error;
    std::optional<receiver::ControlPorts> control_ports;
};

std::string to_json(const Account& account);
std::string to_json(const Announcement& announcement);
std::string to_json(const AnnouncementsResponse& response);
std::string to_json(const LatestVersionResponse& response);
std::string to_json(const AppState& state);
std::string to_json(receiver::ReceiverStatus status);
std::string to_json(const receiver::SessionView& session);
std::string to_json(const receiver::ControlPorts& ports);
std::string to_json(const receiver::ReceiverEvent& event);
std::string to_json(const receiver::ReceiverConfig& config);

std::expected<AccountResponse, std::string> read_account_response(std::string_view body);
std::expected<AnnouncementsResponse, std::string> read_announcements_response(std::string_view body);
std::expected<LatestVersionResponse, std::string> read_latest_version_response(std::string_view body);

}  // namespace kestrovane::desktop
