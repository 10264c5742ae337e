// Conversations with a running receiver over loopback.

#include "core/protocol/plist.hpp"
#include "receiver/advertisement.hpp"
#include "receiver/tests/receiver_harness.hpp"
#include "receiver/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

namespace kestrovane::receiver {
namespace {

using protocol::PlistDictionary;
using protocol::PlistValue;
using testing::ReceiverHarness;
using test_sender::RtspClient;
using testing::rtsp_connect;
using testing::rtsp_request;
using testing::rtsp_send;
using testing::wait_until;
using test_sender::RtspReply;

// Transport header that marks a SETUP as the RAOP form. setup() puts it in front of every header
// list, and the pipelined SETUP in the TEARDOWN-and-SETUP test writes it out by hand.
const std::pair<std::string, std::string> raop_transport{"Transport", "RTP/AVP/UDP;unicast;mode=record"};

// Fixture that starts a receiver through the harness before each test and stops it afterwards.
// Subclasses change only config() to start the receiver with other settings. Every test must leave
// the receiver in a state that TearDown can stop.
class Conversation : public ::testing::Test {
protected:
    // config() is called here, after construction, so a subclass override is the one the receiver
    // starts with.
    void SetUp() override { receiver.emplace(h.start(config())); }
    // A test that stops the receiver itself starts it again so that this stop still has something
    // to stop.
    void TearDown() override { h.run(receiver->stop()); }
    // Default settings. LimitedConversation and WideLimitConversation override this.
    virtual ReceiverConfig config() { return {}; }

    // The AirPlay control port the running receiver listens on. Every client in these tests
    // connects to it over loopback.
    std::uint16_t port() const { return receiver->control_ports()->airplay; }

    // A session made by a SETUP in the RAOP form; its identifier.
    std::string setup(RtspClient& client, int cseq, test_sender::HeaderList headers = {}) {
        // The Transport header goes first, so any header the caller passes, such as a device name,
        // follows it in the request.
        headers.insert(headers.begin(), raop_transport);
        const RtspReply reply = rtsp_request(client, "SETUP", "rtsp://127.0.0.1/1", cseq, headers);
        EXPECT_EQ(reply.status, 200);
        // A Session header may carry parameters after a semicolon, so "abc;timeout=60" gives
        // "abc". A reply without the header gives an empty string, which WideLimitConversation
        // relies on.
        const std::string session = reply.header("Session").value_or("");
        return session.substr(0, session.find(';'));
    }

    // A snapshot of the receiver's sessions, waited for through the harness.
    std::vector<SessionView> sessions() { return h.run(receiver->sessions()); }

    // Drains every pending event and keeps only those of type T. Events of other types are dropped
    // as well, so a later drain cannot see them.
    template <typename T>
    std::vector<T> events_of_type() {
        std::vector<T> found;
        for (auto& event : h.drain_events()) {
            if (auto* typed = std::get_if<T>(&event)) found.push_back(*typed);
        }
        return found;
    }

    // The harness supplies the log, the media stub and the event queue that the tests inspect.
    ReceiverHarness h;
    // Optional so that SetUp can build the receiver from the harness after the fixture exists, and
    // TearDown can reach it.
    std::optional<Receiver> receiver;
};

// Compares the whole reply head byte for byte, so header order and the absence of other headers
// are checked too. The log must hold exactly one accept, one request and one response line for
// this exchange.
TEST_F(Conversation, OptionsListsThePublicMethodsExactly) {
    RtspClient client = rtsp_connect(port());
    const RtspReply reply = rtsp_request(client, "OPTIONS", "*", 7);
    EXPECT_EQ(reply.head,
              "RTSP/1.0 200 OK\r\nCSeq: 7\r\n"
              "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, FLUSH, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n"
              "Server: AirTunes/220.68\r\n\r\n");
    // The peer is logged in IPv4-mapped IPv6 form. The match ends at the colon, so the client's
    // ephemeral port does not matter.
    EXPECT_EQ(h.log.count({"INFO", "kestrovane_receiver::rtsp: RTSP control connection accepted", "peer=[::ffff:127.0.0.1]:"}), 1u);
    EXPECT_EQ(h.log.count({"INFO", "RTSP request", "method=OPTIONS", "target=*", "cseq=Some(7)", "body_bytes=0"}), 1u);
    EXPECT_EQ(h.log.count({"INFO", "RTSP response", "method=OPTIONS", "status=200", "response_bytes=0"}), 1u);
}

// Runs the curl command-line tool as a child process against the receiver, so curl must be
// installed. 2>&1 merges curl's error text into the output, which every failed check then prints.
TEST_F(Conversation, CurlSpeaksRtspWithTheReceiver) {
    const std::string command =
        fmt::format("curl --silent --show-error --include --max-time 5 --request OPTIONS rtsp://127.0.0.1:{}/ 2>&1", port());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // pclose returns curl's exit status. Non-zero means the request failed or timed out after five
    // seconds.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_NE(output.find("RTSP/1.0 200 OK"), std::string::npos) << output;
    EXPECT_NE(output.find("Public: OPTIONS, ANNOUNCE, SETUP"), std::string::npos) << output;
    EXPECT_NE(output.find("Server: AirTunes/220.68"), std::string::npos) << output;
}

// Changes the settings after start, then asks for /info twice: once with a path target and once
// with an absolute URL. Both forms must be served.
TEST_F(Conversation, InfoDescribesTheReceiver) {
    ReceiverConfig changed;
    changed.device_name = "Den";
    changed.resolution = Resolution::R1080p;
    // set_config answers with a value on success, so has_value means the change was accepted.
    ASSERT_TRUE(receiver->set_config(changed).has_value());

    RtspClient client = rtsp_connect(port());
    const RtspReply first = rtsp_request(client, "GET", "/info", 1);
    const RtspReply second = rtsp_request(client, "GET", "rtsp://127.0.0.1/info", 2);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/x-apple-binary-plist");
    // Binary property lists begin with this magic text.
    EXPECT_TRUE(first.body_text().starts_with("bplist00"));

    auto decoded = protocol::decode_plist_dictionary(first.body);
    ASSERT_TRUE(decoded.has_value());
    const PlistDictionary& info = *decoded;
    // The keys are compared as a sequence, so the decoded dictionary's order, as sent, must match
    // exactly.
    std::vector<std::string> keys;
    for (const auto& entry : info) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceID", "macAddress", "features", "statusFlags", "vv", "model", "pk",
                                              "pi", "sourceVersion", "protocolVersion", "sdk", "name",
                                              "nameIsFactoryDefault", "keepAliveLowPower", "keepAliveSendStatsAsBody",
                                              "txtAirPlay", "txtRAOP", "displays"}));
    const ReceiverIdentity& identity = receiver->identity();
    // Small readers that take a key from a dictionary as a string, a 64-bit integer or a bool.
    const auto text = [&](const char* key) { return *info.find(key)->get_if<std::string>(); };
    const auto integer = [&](const PlistDictionary& d, const char* key) { return *d.find(key)->get_if<protocol::PlistInteger>()->to_i64(); };
    const auto boolean = [&](const PlistDictionary& d, const char* key) { return *d.find(key)->get_if<bool>(); };
    // deviceID and macAddress both carry the identity's colon-separated hex form.
    EXPECT_EQ(text("deviceID"), device_id_colon_hex(identity));
    EXPECT_EQ(text("macAddress"), device_id_colon_hex(identity));
    EXPECT_EQ(integer(info, "features"), 130233139191);
    EXPECT_EQ(integer(info, "statusFlags"), 4);
    EXPECT_EQ(integer(info, "vv"), 2);
    EXPECT_EQ(text("model"), "AppleTV3,2");
    const auto& key = identity.public_key();
    EXPECT_EQ(*info.find("pk")->get_if<protocol::PlistData>(), protocol::PlistData(key.begin(), key.end()));
    EXPECT_EQ(text("pi"), identity.id());
    EXPECT_EQ(text("sourceVersion"), "220.68");
    EXPECT_EQ(text("protocolVersion"), "1.1");
    EXPECT_EQ(text("sdk"), "AirPlay;2.0.2");
    EXPECT_EQ(text("name"), "Den");  // the setting of now, not the one advertised at start
    EXPECT_FALSE(boolean(info, "nameIsFactoryDefault"));
    EXPECT_TRUE(boolean(info, "keepAliveLowPower"));
    EXPECT_TRUE(boolean(info, "keepAliveSendStatsAsBody"));
    // Both TXT records equal what the advertisement code encodes. The AirPlay record is built from
    // the changed settings, and the RAOP record from the identity alone.
    EXPECT_EQ(*info.find("txtAirPlay")->get_if<protocol::PlistData>(), encode_txt(airplay_txt(changed, identity)));
    EXPECT_EQ(*info.find("txtRAOP")->get_if<protocol::PlistData>(), encode_txt(raop_txt(identity)));
    EXPECT_EQ(info.find("txtAirPlay")->get_if<protocol::PlistData>()->at(0), 5);

    const auto& displays = *info.find("displays")->get_if<protocol::PlistArray>();
    ASSERT_EQ(displays.size(), 1u);
    const PlistDictionary& display = *displays[0].get_if<PlistDictionary>();
    std::vector<std::string> display_keys;
    for (const auto& entry : display) display_keys.push_back(entry.key);
    EXPECT_EQ(display_keys, (std::vector<std::string>{"width", "widthPhysical", "widthPixels", "height", "heightPhysical",
                                                      "heightPixels", "features", "maxFPS", "overscanned", "refreshRate",
                                                      "rotation", "uuid"}));
    // With Resolution::R1080p, all three width keys read 1920 and all three height keys read 1080.
    for (const char* width : {"width", "widthPhysical", "widthPixels"}) EXPECT_EQ(integer(display, width), 1920);
    for (const char* height : {"height", "heightPhysical", "heightPixels"}) EXPECT_EQ(integer(display, height), 1080);
    EXPECT_EQ(integer(display, "features"), 14);
    EXPECT_EQ(integer(display, "maxFPS"), 60);
    EXPECT_EQ(integer(display, "refreshRate"), 60);
    EXPECT_FALSE(boolean(display, "overscanned"));
    EXPECT_FALSE(boolean(display, "rotation"));
    const std::string uuid = *display.find("uuid")->get_if<std::string>();
    // The uuid is a lowercase version-4 UUID: the version digit is 4 and the variant digit is one
    // of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    // A second request differs only in the display's uuid.
    auto again = protocol::decode_plist_dictionary(second.body);
    ASSERT_TRUE(again.has_value());
    // The displays differ only because each request draws a fresh uuid.
    EXPECT_NE(*again->find("displays"), *info.find("displays"));
    // Copying the first reply's displays into the second and comparing whole dictionaries proves
    // that every other key matches across requests.
    again->set("displays", *info.find("displays"));
    EXPECT_EQ(*again, info);
}

// The request body is ignored. Both an empty body and arbitrary text get the raw public key bytes
// back.
TEST_F(Conversation, PairSetupAnswersThePublicKey) {
    RtspClient client = rtsp_connect(port());
    const auto& key = receiver->identity().public_key();
    for (const std::string body : {"", "anything at all"}) {
        const RtspReply reply = rtsp_request(client, "POST", "/pair-setup", 1, {}, body);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(reply.body, std::vector<std::uint8_t>(key.begin(), key.end()));
    }
}

// Failed requests get a head with only CSeq and Server. Method names are case-sensitive, so
// "options" is 501. Targets must match exactly, so a suffix, a different case or a trailing slash
// gives 404.
TEST_F(Conversation, UnknownTargetsAreNotFoundAndUnservedMethodsNotImplemented) {
    RtspClient client = rtsp_connect(port());
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string reason;
    };
    const Case cases[] = {
        {"GET", "/info.json", 404, "Not Found"},
        {"GET", "/INFO", 404, "Not Found"},
        {"POST", "/pair-setup/", 404, "Not Found"},
        {"POST", "/unknown", 404, "Not Found"},
        {"PAUSE", "*", 501, "Not Implemented"},
        {"options", "*", 501, "Not Implemented"},
    };
    // The CSeq rises with each case, so each reply can be matched to its request.
    int cseq = 0;
    for (const auto& c : cases) {
        const RtspReply reply = rtsp_request(client, c.method, c.target, ++cseq);
        EXPECT_EQ(reply.head, fmt::format("RTSP/1.0 {} {}\r\nCSeq: {}\r\nServer: AirTunes/220.68\r\n\r\n", c.status,
                                          c.reason, cseq))
            << c.method << " " << c.target;
        // Each failure writes exactly one WARN line naming its method and target.
        EXPECT_EQ(h.log.count({"WARN", "request failed", "method=" + c.method, "target=" + c.target}), 1u);
    }
    // Totals over the table: two unknown methods and four unknown targets.
    EXPECT_EQ(h.log.count({"error=\"not implemented\""}), 2u);
    EXPECT_EQ(h.log.count({"error=\"not found\""}), 4u);
    // The other POST targets and RECORD, FLUSH, ANNOUNCE answer 200 without any session.
    EXPECT_EQ(rtsp_request(client, "POST", "/feedback", 10).status, 200);
    // A body that is not a property list is still accepted. The mode is then logged as None.
    EXPECT_EQ(rtsp_request(client, "POST", "/audioMode", 11, {}, "not a property list").status, 200);
    EXPECT_EQ(h.log.count({"DEBUG", "AirPlay audio mode changed", "mode=None"}), 1u);
    PlistDictionary mode;
    mode.set("audioMode", "moviePlayback");
    const auto mode_body = protocol::encode_binary_plist(mode).value();
    EXPECT_EQ(rtsp_request(client, "POST", "/audioMode", 14, {}, std::string(mode_body.begin(), mode_body.end())).status, 200);
    EXPECT_EQ(h.log.count({"DEBUG", "AirPlay audio mode changed", "mode=Some(moviePlayback)"}), 1u);
    EXPECT_EQ(rtsp_request(client, "POST", "/command", 12, {}, "12345").status, 200);
    EXPECT_EQ(h.log.count({"DEBUG", "AirPlay command acknowledged", "body_bytes=5"}), 1u);
    // RECORD with no session still answers with Audio-Latency but carries no Session header.
    const RtspReply record = rtsp_request(client, "RECORD", "*", 13);
    EXPECT_EQ(record.header("Audio-Latency"), "2205");
    EXPECT_FALSE(record.header("Session").has_value());
}

// A body that is not valid UTF-8 is accepted unchecked. A text body whose first line is not "v="
// is refused with 400. The same lines after "v=0" are accepted.
TEST_F(Conversation, AnnounceChecksOnlyUtf8Bodies) {
    RtspClient client = rtsp_connect(port());
    const RtspReply binary = rtsp_request(client, "ANNOUNCE", "*", 1, {}, "\xff\xfe not text");
    EXPECT_EQ(binary.status, 200);
    EXPECT_EQ(binary.header("Audio-Jack-Status"), "connected; type=analog");
    EXPECT_EQ(rtsp_request(client, "ANNOUNCE", "*", 2, {}, "o=- 1 1 IN IP4 0.0.0.0\r\n").status, 400);
    EXPECT_EQ(rtsp_request(client, "ANNOUNCE", "*", 3, {}, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n").status, 200);
}

TEST_F(Conversation, UndecodableBytesGetA400AndTheConnectionCloses) {
    RtspClient client = rtsp_connect(port());
    // A good request and a bad one in one read: only the 400 comes back.
    rtsp_send(client, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nBAD REQUEST LINE HERE\r\nCSeq: 2\r\n\r\n");
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    // The 400 carries no CSeq. The good OPTIONS that came first in the same read gets no reply at
    // all.
    EXPECT_EQ(reply->head, "RTSP/1.0 400 Bad Request\r\nServer: AirTunes/220.68\r\n\r\n");
    // After the 400 the receiver closes the connection. The client sees end of stream within the
    // five-second limit.
    EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(5)));
    // The log quotes the request line that could not be parsed.
    EXPECT_EQ(h.log.count({"WARN", "invalid RTSP request", "error=\"invalid RTSP request line: BAD REQUEST LINE HERE\""}), 1u);
}

// Two requests in one write are answered in order. A third request, sent one byte per write, must
// be reassembled before it is answered.
TEST_F(Conversation, PipelinedAndSplitRequestsAreAnsweredInOrder) {
    RtspClient client = rtsp_connect(port());
    rtsp_send(client, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nGET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(client.read_reply()->header("CSeq"), "1");
    EXPECT_EQ(client.read_reply()->header("CSeq"), "2");
    const std::string split = "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    for (char c : split) {
        rtsp_send(client, std::string(1, c));
    }
    EXPECT_EQ(client.read_reply()->header("CSeq"), "3");
}

TEST_F(Conversation, VolumeIsSetAndReadOnTheSession) {
    RtspClient client = rtsp_connect(port());
    // The SETUP is sent from this connection's address, so this connection remembers the session
    // it made.
    const std::string id = setup(client, 1);
    EXPECT_EQ(events_of_type<SessionUpdated>().size(), 1u);  // the creation

    // A new session's volume reads 0 with six decimals. GET_PARAMETER answers without a Session
    // header, while SET_PARAMETER names the session.
    const RtspReply fresh = rtsp_request(client, "GET_PARAMETER", "*", 2, {}, "volume\r\n");
    EXPECT_EQ(fresh.body_text(), "volume: 0.000000\r\n");
    EXPECT_EQ(fresh.header("Content-Type"), "text/parameters");
    EXPECT_FALSE(fresh.header("Session").has_value());

    // Of the three lines, only "volume: -15" is used. "x" is not a number, and the last line has
    // no colon. So there is one media call, with -15.
    const RtspReply set = rtsp_request(client, "SET_PARAMETER", "*", 3, {}, "volume: -15\r\nvolume: x\r\nvolume -20\r\n");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.header("Session"), id);
    EXPECT_EQ(h.media->count("set_volume"), 1u);
    EXPECT_EQ(h.media->calls().back(), "set_volume " + id + " -15");
    // Changing the volume publishes exactly one SessionUpdated.
    EXPECT_EQ(events_of_type<SessionUpdated>().size(), 1u);

    // The parameter name is trimmed but matched case-sensitively, so "Volume" gets an empty body.
    EXPECT_EQ(rtsp_request(client, "GET_PARAMETER", "*", 4, {}, "  volume \r\n").body_text(), "volume: -15.000000\r\n");
    EXPECT_EQ(rtsp_request(client, "GET_PARAMETER", "*", 5, {}, "Volume\r\n").body_text(), "");

    // The stored volume stays even when the media call fails; the last line wins.
    h.media->fail("set_volume", "no audio device");
    // Lines may end in a bare LF. The value 25 is followed by -inf, and the last value is kept
    // even though every media call now fails.
    EXPECT_EQ(rtsp_request(client, "SET_PARAMETER", "*", 6, {}, "volume: 2.5e1\nvolume:-inf").status, 200);
    EXPECT_EQ(rtsp_request(client, "GET_PARAMETER", "*", 7, {}, "volume").body_text(), "volume: -inf\r\n");
    // NaN is accepted and stored as well, and it is read back as "NaN".
    EXPECT_EQ(rtsp_request(client, "SET_PARAMETER", "*", 8, {}, "volume: NaN").status, 200);
    EXPECT_EQ(rtsp_request(client, "GET_PARAMETER", "*", 9, {}, "volume").body_text(), "volume: NaN\r\n");

    // Without a session: answered, nothing applied.
    RtspClient other = rtsp_connect(port(), "127.0.0.2");
    EXPECT_EQ(rtsp_request(other, "GET_PARAMETER", "*", 1, {}, "volume").body_text(), "");
    const RtspReply unset = rtsp_request(other, "SET_PARAMETER", "*", 2, {}, "volume: 3");
    EXPECT_EQ(unset.status, 200);
    EXPECT_FALSE(unset.header("Session").has_value());
}

TEST_F(Conversation, TeardownEndsTheSessionAfterItsReply) {
    RtspClient client = rtsp_connect(port());
    const std::string id = setup(client, 1);
    // Drains the creation events so that only what the TEARDOWN publishes is left.
    h.drain_events();

    const RtspReply reply = rtsp_request(client, "TEARDOWN", "*", 2);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Session"), id);
    // Exactly one removal, naming the torn-down session.
    EXPECT_EQ(events_of_type<SessionRemoved>(), (std::vector{SessionRemoved{id}}));
    // The media layer is told to close the session exactly once.
    EXPECT_EQ(h.media->count("close " + id), 1u);
    EXPECT_TRUE(sessions().empty());
    // find_session finds nothing for the removed id.
    EXPECT_FALSE(h.run(receiver->find_session(id)));

    // The connection goes on; its remembered session finds nothing any more.
    EXPECT_EQ(rtsp_request(client, "GET_PARAMETER", "*", 3, {}, "volume").body_text(), "");
    // A second TEARDOWN still answers 200, but without a Session header because no session is
    // left.
    const RtspReply again = rtsp_request(client, "TEARDOWN", "*", 4);
    EXPECT_EQ(again.status, 200);
    EXPECT_FALSE(again.header("Session").has_value());
    // A new SETUP from the same address makes a new session.
    EXPECT_NE(setup(client, 5), id);
}

// TEARDOWN and SETUP arrive in a single write, so the receiver reads both before answering either
// one.
TEST_F(Conversation, TeardownAndSetupInOneWriteEndTheOldSessionBeforeMakingANewOne) {
    RtspClient client = rtsp_connect(port());
    const std::string old_id = setup(client, 1);
    h.drain_events();

    rtsp_send(client, fmt::format("TEARDOWN * RTSP/1.0\r\nCSeq: 2\r\n\r\n"
                                  "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n{}: {}\r\n\r\n",
                                  raop_transport.first, raop_transport.second));
    const auto teardown = client.read_reply();
    const auto next = client.read_reply();
    ASSERT_TRUE(teardown && next);
    EXPECT_EQ(teardown->header("CSeq"), "2");
    EXPECT_EQ(teardown->header("Session"), old_id);
    ASSERT_EQ(next->status, 200);
    // Keeps the first 36 characters of the Session header and drops anything after them. setup()
    // cuts at the semicolon instead.
    const std::string new_id = next->header("Session").value_or("").substr(0, 36);
    EXPECT_NE(new_id, old_id);

    // The removal came after the TEARDOWN's reply and before the SETUP looked for a session.
    const auto events = h.drain_events();
    // Exactly two events, in this order: the old session's removal, then the new session's
    // creation.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<SessionRemoved>(events[0]).session_id, old_id);
    EXPECT_EQ(std::get<SessionUpdated>(events[1]).session.session_id, new_id);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].session_id, new_id);
}

// Counts this process's open file descriptors by listing /proc/self/fd, which exists only on
// Linux. The listing's own descriptor is counted every time, so counts can be compared with each
// other.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(Conversation, ARefusedSetupRemovesTheSessionItMadeButNotOneThatExisted) {
    struct Case {
        std::string name;
        std::string body;
    };
    // Builds a binary property list that marks a mirroring session and carries an ekey of
    // key_bytes bytes, each 0x11.
    const auto mirroring_with_key = [](std::size_t key_bytes) {
        const auto bytes = protocol::encode_binary_plist(
                               PlistDictionary{{"isScreenMirroringSession", true},
                                               {"ekey", protocol::PlistData(key_bytes, 0x11)}})
                               .value();
        return std::string(bytes.begin(), bytes.end());
    };
    const Case cases[] = {
        {"a body that is no property list", "junk"},
        {"a key that cannot be unwrapped", mirroring_with_key(15)},
    };
    // Clears events from earlier tests' setup so that the first drain below starts with this
    // case's creation.
    h.drain_events();
    for (const auto& c : cases) {
        // Taken before the client connects, so that after its scope the test can wait until all of
        // this case's descriptors are closed again.
        const std::size_t before_connection = open_descriptors();
        {
            // From an address without a session: the session made for the request goes with it,
            // sockets and all.
            RtspClient fresh = rtsp_connect(port(), "127.0.0.9");
            ASSERT_EQ(rtsp_request(fresh, "OPTIONS", "*", 0).status, 200);  // the receiver holds its end by now
            // The baseline includes both ends of this connection but no session sockets.
            const std::size_t descriptors = open_descriptors();
            const RtspReply refused = rtsp_request(fresh, "SETUP", "rtsp://127.0.0.1/1", 1, {}, c.body);
            EXPECT_EQ(refused.status, 400) << c.name;
            EXPECT_FALSE(refused.header("Session").has_value()) << c.name;
            EXPECT_TRUE(sessions().empty()) << c.name;
            // Any sockets the temporary session opened were closed with it.
            EXPECT_EQ(open_descriptors(), descriptors) << c.name;
            const auto events = h.drain_events();
            ASSERT_FALSE(events.empty()) << c.name;
            // The first event is the temporary session's creation and the last is its removal.
            const std::string made = std::get<SessionUpdated>(events.front()).session.session_id;
            EXPECT_EQ(events.back(), ReceiverEvent(SessionRemoved{made})) << c.name;

            // On a session the sender already had, the refusal removes nothing.
            const std::string id = setup(fresh, 2);
            // The same bad body on the existing session is refused again but leaves the session in
            // place.
            EXPECT_EQ(rtsp_request(fresh, "SETUP", "rtsp://127.0.0.1/1", 3, {}, c.body).status, 400) << c.name;
            ASSERT_EQ(sessions().size(), 1u) << c.name;
            EXPECT_EQ(sessions()[0].session_id, id) << c.name;
            EXPECT_TRUE(events_of_type<SessionRemoved>().empty()) << c.name;
            // Removes the session so the next case starts with none.
            ASSERT_TRUE(h.run(receiver->remove_session(id)));
            h.drain_events();
        }
        // The receiver closes its end of a connection once it reads the sender's end: the next
        // case counts only once this one's descriptors are all gone.
        ASSERT_TRUE(wait_until([&] { return open_descriptors() == before_connection; })) << c.name;
    }
}

TEST_F(Conversation, TeardownOfSingleStreamsFollowsTheSessionStateRule) {
    RtspClient client = rtsp_connect(port());
    const std::string id = setup(client, 1);
    h.drain_events();
    // Builds {"streams": [{"type": t}, ..., "not a stream"]}. The trailing entry that is not a
    // dictionary must be skipped without failing the request.
    const auto streams = [](std::initializer_list<std::int64_t> types) {
        protocol::PlistArray array;
        for (const auto type : types) {
            PlistDictionary stream;
            stream.set("type", type);
            array.push_back(std::move(stream));
        }
        array.push_back(PlistValue("not a stream"));
        PlistDictionary body;
        body.set("streams", std::move(array));
        const auto bytes = protocol::encode_binary_plist(body).value();
        return std::string(bytes.begin(), bytes.end());
    };
    // Type 100 changes nothing but is still published.
    EXPECT_EQ(rtsp_request(client, "TEARDOWN", "*", 2, {}, streams({100})).header("Session"), id);
    auto updates = events_of_type<SessionUpdated>();
    ASSERT_EQ(updates.size(), 1u);
    // The published session is still Negotiating.
    EXPECT_EQ(updates[0].session.phase, protocol::SessionPhase::Negotiating);
    EXPECT_EQ(sessions().size(), 1u);

    // The audio stream of a session that is not streaming: the phase closes and the session ends.
    EXPECT_EQ(rtsp_request(client, "TEARDOWN", "*", 3, {}, streams({96, 96})).status, 200);
    const auto events = h.drain_events();
    // Two events: an update to Closed, then the removal.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<SessionUpdated>(events[0]).session.phase, protocol::SessionPhase::Closed);
    EXPECT_EQ(std::get<SessionRemoved>(events[1]).session_id, id);
}

TEST_F(Conversation, SessionHeaderAndConnectionFindTheSession) {
    RtspClient client = rtsp_connect(port(), "127.0.0.3");
    // The device name is trimmed before it becomes the display name.
    const std::string id = setup(client, 1, {{"X-Apple-Device-Name", "  Living Room iPad  "}});
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].display_name, "Living Room iPad");
    // The client's IPv4 source address is recorded in IPv4-mapped IPv6 form.
    EXPECT_EQ(sessions()[0].client_address, "::ffff:127.0.0.3");
    EXPECT_EQ(sessions()[0].phase, protocol::SessionPhase::Negotiating);
    EXPECT_FALSE(sessions()[0].audio_active);
    // The first media call creates the session with its display name. wall=0 follows from the
    // default settings.
    EXPECT_EQ(h.media->calls().front(), "create " + id + " Living Room iPad wall=0");
    h.drain_events();

    // Another connection from another address reaches the session only through the header.
    RtspClient other = rtsp_connect(port(), "127.0.0.4");
    // No header and nothing remembered on this connection, so the body is empty.
    EXPECT_EQ(rtsp_request(other, "GET_PARAMETER", "*", 1, {}, "volume").body_text(), "");
    // The header value is trimmed, and the parameters after the semicolon are ignored.
    EXPECT_EQ(rtsp_request(other, "GET_PARAMETER", "*", 2, {{"Session", " " + id + " ; timeout=60"}}, "volume").body_text(),
              "volume: 0.000000\r\n");
    // ... which the connection remembers; an empty or unknown header falls back to it.
    EXPECT_EQ(rtsp_request(other, "GET_PARAMETER", "*", 3, {}, "volume").body_text(), "volume: 0.000000\r\n");
    EXPECT_EQ(rtsp_request(other, "GET_PARAMETER", "*", 4, {{"Session", ""}}, "volume").body_text(), "volume: 0.000000\r\n");
    EXPECT_EQ(rtsp_request(other, "GET_PARAMETER", "*", 5, {{"Session", "abc"}}, "volume").body_text(), "volume: 0.000000\r\n");

    // A request naming the client refreshes the display name and publishes once; OPTIONS has no Session.
    const RtspReply options = rtsp_request(other, "OPTIONS", "*", 6, {{"Device-Name", "Kitchen"}});
    EXPECT_FALSE(options.header("Session").has_value());
    const auto updates = events_of_type<SessionUpdated>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].session.display_name, "Kitchen");

    // A SETUP from the first address on a new connection reuses the session.
    RtspClient again = rtsp_connect(port(), "127.0.0.3");
    // The session is matched by source address, so no second session is created.
    EXPECT_EQ(setup(again, 1), id);
    EXPECT_EQ(sessions().size(), 1u);
    // Only one media create across both connections.
    EXPECT_EQ(h.media->count("create"), 1u);
    EXPECT_EQ(rtsp_request(again, "GET_PARAMETER", "*", 2, {}, "volume").body_text(), "volume: 0.000000\r\n");
}

TEST_F(Conversation, NewSessionsWithoutANameAreIphoneOrIpad) {
    RtspClient client = rtsp_connect(port());
    // A name of only spaces trims to nothing, so the session gets the default name.
    setup(client, 1, {{"X-Apple-Device-Name", "  "}});
    EXPECT_EQ(sessions()[0].display_name, "iPhone or iPad");
}

// One session at most, with wall mode on. The media create call then shows wall=1.
class LimitedConversation : public Conversation {
protected:
    ReceiverConfig config() override {
        ReceiverConfig limited;
        limited.max_sessions = 1;
        limited.wall_mode = true;
        return limited;
    }
};

TEST_F(LimitedConversation, SessionLimitAnswers503WithoutAResponseLine) {
    RtspClient first = rtsp_connect(port(), "127.0.0.5");
    const std::string id = setup(first, 1);
    EXPECT_EQ(h.media->calls().front(), "create " + id + " iPhone or iPad wall=1");

    RtspClient second = rtsp_connect(port(), "127.0.0.6");
    // The 503 comes before the request is handled. The log shows the request line but no response
    // line and no "request failed" warning.
    const RtspReply refused = rtsp_request(second, "SETUP", "*", 9, {raop_transport});
    EXPECT_EQ(refused.head, "RTSP/1.0 503 Service Unavailable\r\nCSeq: 9\r\nServer: AirTunes/220.68\r\n\r\n");
    EXPECT_EQ(h.log.count({"RTSP request", "method=SETUP", "cseq=Some(9)"}), 1u);
    EXPECT_EQ(h.log.count({"RTSP response", "method=SETUP", "cseq=Some(9)"}), 0u);
    EXPECT_EQ(h.log.count({"request failed"}), 0u);
    EXPECT_EQ(sessions().size(), 1u);

    // The first sender's address is still served: its session is reused.
    RtspClient first_again = rtsp_connect(port(), "127.0.0.5");
    EXPECT_EQ(setup(first_again, 1), id);

    // Once the session is gone, the second sender gets one.
    EXPECT_TRUE(h.run(receiver->remove_session(id)));
    EXPECT_FALSE(h.run(receiver->remove_session(id)));
    // The second client's connection is still open, and its SETUP now succeeds.
    EXPECT_FALSE(setup(second, 10).empty());
}

class WideLimitConversation : public Conversation {
protected:
    ReceiverConfig config() override {
        ReceiverConfig limited;
        limited.max_sessions = std::uint64_t{1} << 32;  // a limit that a 32-bit count would read as 0
        return limited;
    }
};

TEST_F(WideLimitConversation, LimitsAbove32BitsAreKeptWhole) {
    RtspClient client = rtsp_connect(port());
    EXPECT_FALSE(setup(client, 1).empty());
    EXPECT_EQ(sessions().size(), 1u);
}

// Stopping with two sessions publishes Stopping, two removals and Stopped. The removals may come
// in either order, so both id lists are sorted before the comparison.
TEST_F(Conversation, StopRemovesEverySession) {
    RtspClient a = rtsp_connect(port(), "127.0.0.7");
    RtspClient b = rtsp_connect(port(), "127.0.0.8");
    const std::string first = setup(a, 1);
    const std::string second = setup(b, 1);
    h.drain_events();
    h.run(receiver->stop());
    const auto events = h.drain_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], ReceiverEvent(StatusChanged{ReceiverStatus::Stopping}));
    std::vector<std::string> removed{std::get<SessionRemoved>(events[1]).session_id,
                                     std::get<SessionRemoved>(events[2]).session_id};
    std::ranges::sort(removed);
    std::vector<std::string> expected{first, second};
    std::ranges::sort(expected);
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(events[3], ReceiverEvent(StatusChanged{ReceiverStatus::Stopped}));
    EXPECT_TRUE(sessions().empty());
    ASSERT_TRUE(receiver->start().has_value());  // for TearDown's stop
}

}  // namespace
}  // namespace kestrovane::receiver
