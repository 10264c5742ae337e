/*
 * Tests the advertisement layer against a fixed identity and a fake mDNS responder. TXT sets are
 * compared pair by pair, their wire encoding is walked by its length bytes, and the journal pins
 * the order of start, register, unregister and shutdown calls. Other tests cover the responder
 * errors that advertise returns, the interface filter, and the TXT checks of make_service_record.
 */
#include "receiver/advertisement.hpp"

#include "receiver/config.hpp"
#include "receiver/identity.hpp"
#include "receiver/mdns/fake_responder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovane::receiver {
namespace {

using ::testing::ElementsAre;

// RFC 8032, section 7.1, test 1: public key D7 5A 98 01 82 B1 ..., so the device identifier is
// D6 5A 98 01 82 B1 (the first byte's two lowest bits set to binary 10).
constexpr Seed test_seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                            0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                            0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr const char* test_pk = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* test_id = "6f1c2a9e-3b4d-4c5e-8f7a-1b2c3d4e5f60";

// value() throws if from_seed refuses the seed or identifier, which fails the test instead of
// leaving it running on an empty identity.
ReceiverIdentity test_identity() {
    return ReceiverIdentity::from_seed(test_id, test_seed).value();
}

// Only the device name differs from a default ReceiverConfig, so every other TXT value comes from
// the defaults.
ReceiverConfig config_named(std::string name) {
    ReceiverConfig config;
    config.device_name = std::move(name);
    return config;
}

// Copies the bytes into a string so substr and equality can be used on the encoding.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Advertisement, AirPlayTxtSet) {
    const auto identity = test_identity();
    // The name " Den  " keeps its outer spaces in the expected set: the TXT value carries the
    // configured name as given, untrimmed.
    const TxtSet expected{
        {"acl", "0"},        {"deviceid", "D6:5A:98:01:82:B1"}, {"features", "0x527FFFF7,0x1E"},
        {"flags", "0x4"},    {"gcgl", "0"},                     {"model", "AppleTV3,2"},
        {"name", " Den  "},  {"pi", test_id},                   {"pk", test_pk},
        {"protovers", "1.1"}, {"pw", "0"},                      {"rsf", "0"},
        {"srcvers", "220.68"}, {"vn", "65537"},                 {"vv", "2"},
    };
    EXPECT_EQ(airplay_txt(config_named(" Den  "), identity), expected);
}

TEST(Advertisement, RaopTxtSet) {
    const TxtSet expected{
        {"am", "AppleTV3,2"}, {"ch", "2"},      {"cn", "0,1,2,3"},   {"da", "true"},    {"et", "0,3,5"},
        {"features", "0x527FFFF7,0x1E"},        {"md", "0,1,2"},     {"pi", test_id},   {"pk", test_pk},
        {"pw", "0"},          {"sr", "44100"},  {"ss", "16"},        {"sv", "false"},   {"tp", "UDP"},
        {"txtvers", "1"},     {"vn", "65537"},  {"vs", "220.68"},
    };
    EXPECT_EQ(raop_txt(test_identity()), expected);
}

TEST(Advertisement, EncodeTxtWritesLengthPrefixedPairsInKeyOrder) {
    const auto identity = test_identity();
    const auto airplay = encode_txt(airplay_txt(config_named("Den"), identity));
    // The literal is split after the length byte because 'a' is a hex digit: "\x05acl" would be
    // read as a single longer escape.
    EXPECT_EQ(as_text(airplay).substr(0, 6), "\x05" "acl=0");
    const auto raop = encode_txt(raop_txt(identity));
    // 0x0d is 13, the length of the first pair that follows it.
    EXPECT_EQ(as_text(raop).substr(0, 14), "\x0d" "am=AppleTV3,2");

    // Walking the length bytes covers the whole encoding and meets the keys in byte order.
    std::vector<std::string> keys;
    // Each step skips the length byte plus the pair it counts; with a well-formed encoding `at`
    // lands exactly on raop.size() and the loop ends there.
    for (std::size_t at = 0; at < raop.size(); at += 1 + raop[at]) {
        const auto pair = as_text(raop).substr(at + 1, raop[at]);
        keys.push_back(pair.substr(0, pair.find('=')));
    }
    EXPECT_THAT(keys, ElementsAre("am", "ch", "cn", "da", "et", "features", "md", "pi", "pk", "pw", "sr", "ss",
                                  "sv", "tp", "txtvers", "vn", "vs"));
}

TEST(Advertisement, EncodeTxtLeavesOutPairsLongerThan255Bytes) {
    struct Case {
        TxtSet set;
        std::string expected;
    };
    // Two bytes of "k=" plus 253 make 255, the most a single length byte can count.
    const std::string value_253(253, 'v');  // "k=" + 253 bytes = 255
    // Cases in order: an empty set encodes to nothing; an empty value still writes "a="; a pair of
    // exactly 255 bytes is kept with length 0xff; a 256-byte pair is dropped while the pair after
    // it is still written.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"a", ""}}, std::string("\x02" "a=")},
        {{{"k", value_253}}, "\xff" "k=" + value_253},
        {{{"k", value_253 + "v"}, {"z", "1"}}, std::string("\x03" "z=1")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_text(encode_txt(c.set)), c.expected) << c.set.size() << " pairs";
    }
}

TEST(Advertisement, RegistersRaopThenAirPlayWithNamesPortsAndTxt) {
    const auto identity = test_identity();
    const auto config = config_named("Den");
    auto journal = std::make_shared<mdns::FakeResponderJournal>();

    // The airplay port comes before the raop port in the call, as the records checked below show:
    // 47000 for airplay, 51234 for raop.
    auto advertisement = advertise(identity, config, 47000, 51234, mdns::fake_responder_factory(journal));
    ASSERT_TRUE(advertisement) << advertisement.error();
    EXPECT_EQ(advertisement->airplay_fullname, "Den._airplay._tcp.local.");
    // The raop instance name puts the device identifier, without colons, and an '@' before the
    // device name.
    EXPECT_EQ(advertisement->raop_fullname, "D65A980182B1@Den._raop._tcp.local.");
    // The raop service is registered before the airplay one.
    EXPECT_THAT(journal->calls(), ElementsAre("start", "register D65A980182B1@Den._raop._tcp.local.",
                                              "register Den._airplay._tcp.local."));

    const auto records = journal->registered();
    ASSERT_EQ(records.size(), 2u);
    const auto& raop = records[0];
    const auto& airplay = records[1];
    EXPECT_EQ(raop.service_type, "_raop._tcp.local.");
    EXPECT_EQ(raop.instance_name, "D65A980182B1@Den");
    EXPECT_EQ(raop.port, 51234);
    EXPECT_EQ(raop.txt, raop_txt(identity));
    EXPECT_EQ(airplay.service_type, "_airplay._tcp.local.");
    EXPECT_EQ(airplay.instance_name, "Den");
    EXPECT_EQ(airplay.port, 47000);
    EXPECT_EQ(airplay.txt, airplay_txt(config, identity));
    for (const auto& record : records) {
        // Both records use one host name, made from the device identifier in lower case.
        EXPECT_EQ(record.host_name, "kestrovane-d65a980182b1.local.");
        ASSERT_TRUE(record.interface_filter);
        EXPECT_TRUE(record.interface_filter({"eth0", 2, asio::ip::make_address("192.0.2.1"), false}));
        EXPECT_FALSE(record.interface_filter({"lo", 1, asio::ip::make_address("127.0.0.1"), false}));
    }

    unadvertise(std::move(*advertisement));
    // Unregistering runs in the reverse order of registering, and the responder shuts down last.
    EXPECT_THAT(journal->calls(),
                ElementsAre("start", "register D65A980182B1@Den._raop._tcp.local.",
                            "register Den._airplay._tcp.local.", "unregister Den._airplay._tcp.local.",
                            "unregister D65A980182B1@Den._raop._tcp.local.", "shutdown"));
    EXPECT_TRUE(journal->active().empty());
    EXPECT_EQ(journal->running_responders(), 0);
}

TEST(Advertisement, ReturnsTheResponderErrors) {
    const auto identity = test_identity();
    const auto config = config_named("Den");

    auto not_started = std::make_shared<mdns::FakeResponderJournal>();
    // With start failing, advertise stops there: the journal shows no register call.
    not_started->fail_start("no network");
    auto result = advertise(identity, config, 47000, 47001, mdns::fake_responder_factory(not_started));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no network");
    EXPECT_THAT(not_started->calls(), ElementsAre("start"));

    // The RAOP record registered before the failure stays registered until the responder, released
    // by the failed call, shuts down.
    auto refused = std::make_shared<mdns::FakeResponderJournal>();
    // Only the airplay registration is refused, so the raop one has already succeeded when
    // advertise fails.
    refused->fail_register("Den._airplay._tcp.local.", "Local name collision");
    result = advertise(identity, config, 47000, 47001, mdns::fake_responder_factory(refused));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Local name collision");
    // No unregister appears: the failed call leaves the raop record to the responder's shutdown.
    EXPECT_THAT(refused->calls(), ElementsAre("start", "register D65A980182B1@Den._raop._tcp.local.",
                                              "register Den._airplay._tcp.local.", "shutdown"));
    EXPECT_EQ(refused->running_responders(), 0);
}

TEST(Advertisement, InterfaceFilterTakesIpv4OffLoopbackAndPointToPoint) {
    struct Case {
        const char* address;
        bool point_to_point;
        bool accepted;
    };
    // Only IPv4 addresses that are neither loopback nor on a point-to-point link are accepted;
    // every IPv6 address is refused, global and link-local ones too.
    const Case cases[] = {
        {"192.0.2.1", false, true},  {"10.1.2.3", false, true},    {"127.0.0.1", false, false},
        {"127.9.8.7", false, false}, {"10.1.2.3", true, false},    {"::1", false, false},
        {"fe80::1", false, false},   {"2001:db8::1", false, false},
    };
    for (const auto& c : cases) {
        const mdns::InterfaceAddress candidate{"if0", 3, asio::ip::make_address(c.address), c.point_to_point};
        EXPECT_EQ(accept_interface(candidate), c.accepted) << c.address << " point_to_point=" << c.point_to_point;
    }
}

TEST(ServiceRecord, TxtPairsAreChecked) {
    struct Case {
        const char* why;
        TxtSet txt;
        bool accepted;
    };
    // Cases: a non-ASCII value is allowed but a non-ASCII key is not; the 255-byte limit covers
    // key, '=' and value together, as in the encoding test; a key holding '=' is refused.
    const std::vector<Case> cases = {
        {"ASCII keys, UTF-8 value", {{"name", "Caf\xc3\xa9"}, {"acl", "0"}}, true},
        {"pair of exactly 255 bytes", {{"k", std::string(253, 'v')}}, true},
        {"pair of 256 bytes", {{"k", std::string(254, 'v')}}, false},
        {"key with '='", {{"a=b", "1"}}, false},
        {"non-ASCII key", {{"caf\xc3\xa9", "1"}}, false},
    };
    for (const auto& c : cases) {
        const auto record = mdns::make_service_record("_airplay._tcp.local.", "Den", "h.local.", 1, c.txt, {});
        EXPECT_EQ(record.has_value(), c.accepted) << c.why;
    }
    const auto refused = mdns::make_service_record("_airplay._tcp.local.", "Den", "h.local.", 1, {{"a=b", "1"}}, {});
    // The error names the key in quotes.
    EXPECT_EQ(refused.error(), "TXT key \"a=b\" must be ASCII without '='");
}

}  // namespace
}  // namespace kestrovane::receiver
