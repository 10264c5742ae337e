/*
 * Turns the desktop's records into the JSON text sent to the page, and reads the service's JSON
 * responses back into records. Writing uses one write overload per type on a json::Writer, and the
 * to_json functions reach it through json_text. Nested records reuse the same overloads, and the
 * receiver configuration goes through write_config. Reading declares each record's fields once in
 * a static table and hands it to json::read_fields. read_body reduces any parse failure to its
 * text.
 */
#include "desktop/records.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "desktop/settings_file.hpp"

#include <array>
#include <type_traits>

namespace kestrovane::desktop {

namespace {

// ---- writing

void write(json::Writer& w, receiver::ReceiverStatus status) { w.string(receiver::status_name(status)); }

// Keys are camelCase, and the phase is sent by its name rather than as a number.
void write(json::Writer& w, const receiver::SessionView& session) {
    w.begin_object()
        .key("sessionId").string(session.session_id)
        .key("displayName").string(session.display_name)
        .key("clientAddress").string(session.client_address)
        .key("phase").string(protocol::phase_name(session.phase))
        .key("audioActive").boolean(session.audio_active)
        .end_object();
}

void write(json::Writer& w, const receiver::ControlPorts& ports) {
    w.begin_object().key("airplay").number(ports.airplay).key("raop").number(ports.raop).end_object();
}

// The same object shape serves both the account inside the app state and to_json(Account).
void write(json::Writer& w, const Account& account) {
    w.begin_object()
        .key("isLoggedIn").boolean(account.is_logged_in)
        .key("email").optional_string(account.email)
        .key("name").optional_string(account.name)
        .key("avatarUrl").optional_string(account.avatar_url)
        .end_object();
}

// id and revision are written as numbers; every other field is a string or an optional string.
void write(json::Writer& w, const Announcement& announcement) {
    w.begin_object()
        .key("id").number(announcement.id)
        .key("revision").number(announcement.revision)
        .key("title").string(announcement.title)
        .key("body").string(announcement.body)
        .key("actionLabel").optional_string(announcement.action_label)
        .key("actionUrl").optional_string(announcement.action_url)
        .key("publishedAt").string(announcement.published_at)
        .key("expiresAt").optional_string(announcement.expires_at)
        .end_object();
}

// Each announcement reuses the single-record writer, so the list and a lone announcement share key
// names.
void write(json::Writer& w, const AnnouncementsResponse& response) {
    w.begin_object().key("announcements").begin_array();
    for (const auto& announcement : response.announcements) write(w, announcement);
    w.end_array().key("serverTime").string(response.server_time).end_object();
}

void write(json::Writer& w, const LatestVersionResponse& response) {
    w.begin_object()
        .key("version").string(response.version)
        .key("releaseNotes").optional_string(response.release_notes)
        .key("downloadUrl").string(response.download_url)
        .key("forceUpdate").boolean(response.force_update)
        .key("publishedAt").optional_string(response.published_at)
        .end_object();
}

// Every event becomes an object with a "type" string and a "payload". The final else takes any
// alternative not named above, which must have a message member to compile.
void write(json::Writer& w, const receiver::ReceiverEvent& event) {
    w.begin_object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, receiver::StatusChanged>) {
                w.key("type").string("statusChanged").key("payload");
                write(w, e.status);
            } else if constexpr (std::is_same_v<E, receiver::SessionUpdated>) {
                w.key("type").string("sessionUpdated").key("payload");
                write(w, e.session);
            } else if constexpr (std::is_same_v<E, receiver::SessionRemoved>) {
                w.key("type").string("sessionRemoved").key("payload");
                // This payload key is snake_case, unlike the sessionId key inside a session
                // object.
                w.begin_object().key("session_id").string(e.session_id).end_object();
            } else {
                w.key("type").string("error").key("payload");
                w.begin_object().key("message").string(e.message).end_object();
            }
        },
        event);
    w.end_object();
}

// The whole page state goes into one object. version and platform come from app_version and
// app_platform, not from the state.
void write(json::Writer& w, const AppState& state) {
    w.begin_object().key("status");
    write(w, state.status);
    w.key("settings");
    write_config(w, state.settings);
    w.key("sessions").begin_array();
    for (const auto& session : state.sessions) write(w, session);
    w.end_array().key("account");
    write(w, state.account);
    w.key("version").string(app_version).key("platform").string(app_platform);
    w.key("lastError").optional_string(state.last_error).key("controlPorts");
    // When there are no ports, the key is still written with JSON null as its value.
    if (state.control_ports) {
        write(w, *state.control_ports);
    } else {
        w.null();
    }
    w.end_object();
}

// Each call builds a fresh Writer, so the text holds exactly the one value written.
template <typename T>
std::string json_text(const T& value) {
    json::Writer w;
    write(w, value);
    return w.take();
}

// ---- reading

json::Result<AccountResponse> read_account(json::Reader& reader) {
    // Built once on first call and reused by every later read.
    static const std::array<json::Field<AccountResponse>, 3> fields{
        json::optional_string_field("email", &AccountResponse::email),
        json::optional_string_field("name", &AccountResponse::name),
        json::optional_string_field("avatarUrl", &AccountResponse::avatar_url),
    };
    return json::read_fields(reader, "struct AccountResponse", "struct AccountResponse with 3 elements", fields,
                             AccountResponse{}, json::ShortArray::Refused);
}

json::Result<Announcement> read_announcement(json::Reader& reader) {
    static const std::array<json::Field<Announcement>, 8> fields{
        json::u64_field("id", &Announcement::id),
        json::u64_field("revision", &Announcement::revision),
        json::string_field("title", &Announcement::title),
        json::string_field("body", &Announcement::body),
        json::optional_string_field("actionLabel", &Announcement::action_label),
        json::optional_string_field("actionUrl", &Announcement::action_url),
        json::string_field("publishedAt", &Announcement::published_at),
        json::optional_string_field("expiresAt", &Announcement::expires_at),
    };
    return json::read_fields(reader, "struct Announcement", "struct Announcement with 8 elements", fields,
                             Announcement{}, json::ShortArray::Refused);
}

// Appends each announcement as it is read. next_element returning false ends the array. The first
// failing element ends the read with its error, leaving the earlier ones in the response.
json::Result<void> read_announcement_list(json::Reader& reader, AnnouncementsResponse& response) {
    return reader.read_array("a sequence", [&](json::Reader& r) -> json::Result<void> {
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto announcement = read_announcement(r);
            if (!announcement) return std::unexpected(announcement.error());
            response.announcements.push_back(std::move(*announcement));
        }
    });
}

// The announcements field uses a reader function instead of a member pointer, because it fills the
// vector element by element.
json::Result<AnnouncementsResponse> read_announcements(json::Reader& reader) {
    static const std::array<json::Field<AnnouncementsResponse>, 2> fields{
        json::Field<AnnouncementsResponse>{"announcements", read_announcement_list},
        json::string_field("serverTime", &AnnouncementsResponse::server_time),
    };
    return json::read_fields(reader, "struct AnnouncementsResponse", "struct AnnouncementsResponse with 2 elements",
                             fields, AnnouncementsResponse{}, json::ShortArray::Refused);
}

json::Result<LatestVersionResponse> read_latest_version(json::Reader& reader) {
    // forceUpdate is given a default of false, the only field in this table with a default.
    static const std::array<json::Field<LatestVersionResponse>, 5> fields{
        json::string_field("version", &LatestVersionResponse::version),
        json::optional_string_field("releaseNotes", &LatestVersionResponse::release_notes),
        json::string_field("downloadUrl", &LatestVersionResponse::download_url),
        json::bool_field("forceUpdate", &LatestVersionResponse::force_update, false),
        json::optional_string_field("publishedAt", &LatestVersionResponse::published_at),
    };
    return json::read_fields(reader, "struct LatestVersionResponse", "struct LatestVersionResponse with 5 elements",
                             fields, LatestVersionResponse{}, json::ShortArray::Refused);
}

template <typename T>
std::expected<T, std::string> read_body(std::string_view body, json::Result<T> (*read)(json::Reader&)) {
    // Only the text of a parse error is kept, so every caller gets a plain message.
    auto record = json::read_document<T>(body, read);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

}  // namespace

// One entry point per type, so callers never handle a Writer; overload resolution picks the
// matching write above.
std::string to_json(const Account& account) { return json_text(account); }
std::string to_json(const Announcement& announcement) { return json_text(announcement); }
std::string to_json(const AnnouncementsResponse& response) { return json_text(response); }
std::string to_json(const LatestVersionResponse& response) { return json_text(response); }
std::string to_json(const AppState& state) { return json_text(state); }
std::string to_json(receiver::ReceiverStatus status) { return json_text(status); }
std::string to_json(const receiver::SessionView& session) { return json_text(session); }
std::string to_json(const receiver::ControlPorts& ports) { return json_text(ports); }
std::string to_json(const receiver::ReceiverEvent& event) { return json_text(event); }

// The configuration has no write overload here. write_config supplies its JSON, the same function
// that writes it inside the app state.
std::string to_json(const receiver::ReceiverConfig& config) {
    json::Writer w;
    write_config(w, config);
    return w.take();
}

// Returns either the record or the parse error's text, never both.
std::expected<AccountResponse, std::string> read_account_response(std::string_view body) {
    return read_body(body, read_account);
}

std::expected<AnnouncementsResponse, std::string> read_announcements_response(std::string_view body) {
    return read_body(body, read_announcements);
}

std::expected<LatestVersionResponse, std::string> read_latest_version_response(std::string_view body) {
    return read_body(body, read_latest_version);
}

}  // namespace kestrovane::desktop
