/*
 * Exercises the incremental RTSP request decoder, the request helpers, method parsing and response
 * writing. Most tests go through decode_in_pieces, which feeds one RtspDecoder a stream split at
 * chosen offsets and gathers requests until the first error; decode_error and decode_one wrap it
 * for one error or one request. The decoder keeps state across push calls. The tests therefore
 * check that the result does not depend on how the stream is cut, that an error persists, and that
 * a slowly arriving request is parsed once.
 */
#include "core/protocol/rtsp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using kestrovane::protocol::Method;
using kestrovane::protocol::RtspDecoder;
using kestrovane::protocol::RtspError;
using kestrovane::protocol::RtspRequest;
using kestrovane::protocol::RtspResponse;

// These are 2^16 and 2^24 bytes; several expected messages below report these plus one.
constexpr std::uint64_t kHeaderLimit = 65536;
constexpr std::uint64_t kBodyLimit = 16777216;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

// A header block of exactly `size` bytes: the request line and one long header.
std::string header_block(std::size_t size) {
    // This prefix is 28 bytes, so size must be at least 28 or the append count wraps around. No
    // line ending follows the fill, so callers append the terminator.
    std::string block = "OPTIONS * RTSP/1.0\r\nX-Fill: ";
    block.append(size - block.size(), 'a');
    return block;
}

// What a whole stream decodes to: every request returned until the first error, and that error.
struct Outcome {
    std::vector<RtspRequest> requests;
    std::optional<RtspError> error;
};

// cuts must be ascending offsets no larger than the stream; repeated offsets give empty pushes.
// There are cuts.size() + 1 pushes, the last running to the end. Requests of the failing push are
// lost, since push then returns only the error.
Outcome decode_in_pieces(std::string_view stream, const std::vector<std::size_t>& cuts,
                         std::uint64_t header_limit = kHeaderLimit, std::uint64_t body_limit = kBodyLimit) {
    RtspDecoder decoder(header_limit, body_limit);
    Outcome outcome;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        auto result = decoder.push(bytes_of(stream.substr(start, end - start)));
        if (!result) {
            outcome.error = result.error();
            break;
        }
        outcome.requests.insert(outcome.requests.end(), result->begin(), result->end());
        start = end;
    }
    return outcome;
}

RtspError decode_error(std::string_view stream, std::uint64_t body_limit = kBodyLimit) {
    const auto outcome = decode_in_pieces(stream, {}, kHeaderLimit, body_limit);
    // On a missing error the test fails here, and a default error is returned so the caller can
    // still compare.
    EXPECT_TRUE(outcome.error.has_value()) << stream;
    return outcome.error.value_or(RtspError{});
}

RtspRequest decode_one(std::string_view stream) {
    const auto outcome = decode_in_pieces(stream, {});
    // The streamed message is evaluated only when the check fails, that is when an error is
    // present, so the dereference runs only then.
    EXPECT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.requests.size(), 1u) << stream;
    // The fallback request lets the test continue after a failed expectation.
    return outcome.requests.empty() ? RtspRequest{Method::parse(""), {}, {}, {}, {}} : outcome.requests.front();
}

TEST(RtspDecoder, DecodesRequestLineHeadersAndBody) {
    // Names are trimmed and lower-cased, and lines split at the first colon only. A repeated name
    // appends its value after ", " unless the value equals the one held so far, so Same stays v
    // while X-A becomes 1, 2, 1. Spaces, tabs and the multi-byte sequences around names and values
    // are trimmed, and an empty value is kept.
    const auto request = decode_one(
        "SETUP rtsp://10.0.0.2/12345 RTSP/1.0\r\n"
        "CSeq: 2\r\n"
        "X-A: 1\r\nx-a: 2\r\nX-A: 1\r\n"
        "Same: v\r\nsame:v\r\n"
        "\xE2\x80\x83 Inner Name\t: \xC2\xA0value: with colon \r\n"
        "Empty:\r\n"
        "Content-Length: 4\r\ncontent-length: 4 \r\n"
        "\r\nbody");
    EXPECT_EQ(request.method.kind(), Method::Kind::Setup);
    EXPECT_EQ(request.target, "rtsp://10.0.0.2/12345");
    EXPECT_EQ(request.version, "RTSP/1.0");
    const kestrovane::protocol::HeaderMap expected = {
        {"content-length", "4"}, {"cseq", "2"},   {"empty", ""},
        {"inner name", "value: with colon"},      {"same", "v"}, {"x-a", "1, 2, 1"},
    };
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(text_of(request.body), "body");
    // Header lookups ignore case.
    EXPECT_EQ(request.header("X-A"), "1, 2, 1");
    EXPECT_EQ(request.header("Missing"), std::nullopt);
}

TEST(RtspDecoder, ALoneCrOrLfStaysInsideItsLineWhereverItStands) {
    // Only CR LF ends a line. A lone CR, a lone LF or CR CR inside a value, at any of twenty
    // offsets, stays in the value, and the CSeq line after it still parses.
    for (const char* lone : {"\r", "\n", "\r\r"}) {
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string value = "u" + std::string(at, 'v') + lone + "w";
            const auto request = decode_one("OPTIONS * RTSP/1.0\r\nX-Value: " + value + "\r\nCSeq: 3\r\n\r\n");
            EXPECT_EQ(request.header("x-value"), value) << at;
            EXPECT_EQ(request.cseq(), 3u) << at;
        }
    }
}

TEST(RtspDecoder, AcceptsOddButValidRequestLines) {
    // Method words match case-sensitively, so lower case gives Other but keeps the text.
    const auto other = decode_one("options * RTSP/1.0\r\n\r\n");
    EXPECT_EQ(other.method.kind(), Method::Kind::Other);
    EXPECT_EQ(other.method.as_str(), "options");
    // Runs of tabs or spaces separate the three parts, and bytes before the method are trimmed. A
    // version of just RTSP/ is enough, and Content-Length accepts a plus sign.
    const auto bare = decode_one("\xE2\x80\x83GET\t\t/info  RTSP/ \r\nContent-Length: +0\r\n\r\n");
    EXPECT_EQ(bare.method.kind(), Method::Kind::Get);
    EXPECT_EQ(bare.target, "/info");
    EXPECT_EQ(bare.version, "RTSP/");
}

TEST(RtspDecoder, ErrorTexts) {
    struct Case {
        std::string stream;
        std::string message;
    };
    // The cases fix which check wins. UTF-8 is validated before lines are parsed, so the second
    // UTF-8 case beats its bad header. Every header line is checked before Content-Length is read.
    // A leading blank line is not skipped, and 5 and 05 conflict because they differ as text.
    // Limit errors report the declared body length, or the least header size over the limit.
    const Case cases[] = {
        {"\r\n\r\n", "invalid RTSP request line: "},
        {"\r\nOPTIONS * RTSP/1.0\r\n\r\n", "invalid RTSP request line: "},
        {"OPTIONS * RTSP/1.0 extra\r\n\r\n", "invalid RTSP request line: OPTIONS * RTSP/1.0 extra"},
        {"OPTIONS RTSP/1.0\r\n\r\n", "invalid RTSP request line: OPTIONS RTSP/1.0"},
        {"GET /info HTTP/1.1\r\n\r\n", "invalid RTSP request line: GET /info HTTP/1.1"},
        {"OPTIONS * RTSP\r\n\r\n", "invalid RTSP request line: OPTIONS * RTSP"},
        {"OPTIONS * RTSP/1.0\r\nno colon\r\n\r\n", "invalid RTSP header line: no colon"},
        {"OPTIONS * RTSP/1.0\r\n \t: value\r\n\r\n", "invalid RTSP header line:  \t: value"},
        {"OPTIONS * RTSP/1.0\r\nfirst\r\nsecond\r\n\r\n", "invalid RTSP header line: first"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: x\r\nbad\r\n\r\n", "invalid RTSP header line: bad"},
        {"OPTIONS * RTSP/1.0\r\nX: \xFF\r\n\r\n", "RTSP header is not valid UTF-8"},
        {"OPTIONS\xFF * RTSP/1.0\r\nbad\r\n\r\n", "RTSP header is not valid UTF-8"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\n",
         "conflicting duplicate Content-Length headers"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: -5\r\n\r\n", "invalid Content-Length value: -5"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: \r\n\r\n", "invalid Content-Length value: "},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: +\r\n\r\n", "invalid Content-Length value: +"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: 5x\r\n\r\n", "invalid Content-Length value: 5x"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: 0x10\r\n\r\n", "invalid Content-Length value: 0x10"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n",
         "invalid Content-Length value: 18446744073709551616"},
        {"OPTIONS * RTSP/1.0\r\nContent-Length: 16777217\r\n\r\n",
         "RTSP body exceeds configured limit (16777217 bytes)"},
        {header_block(kHeaderLimit + 1) + "\r\n\r\n", "RTSP header exceeds configured limit (65537 bytes)"},
        {std::string(kHeaderLimit + 1, 'a'), "RTSP header exceeds configured limit (65537 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c.stream).message(), c.message) << c.stream.substr(0, 80);
    }
}

TEST(RtspDecoder, BodyLengthThatWouldOverflowTheRequestSizeIsTooLarge) {
    // With the body limit at the largest value, the declared length passes that check. Adding it
    // to the header size would wrap, so it is still reported as too large.
    const auto error = decode_error("OPTIONS * RTSP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n",
                                    std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(error.message(), "RTSP body exceeds configured limit (18446744073709551615 bytes)");
}

TEST(RtspDecoder, ContentLengthAtTheLimitIsAccepted) {
    RtspDecoder decoder(kHeaderLimit, kBodyLimit);
    // A length equal to the limit is accepted. With no body bytes yet, the push returns nothing
    // rather than failing.
    const auto result = decoder.push(bytes_of("POST /x RTSP/1.0\r\nContent-Length: 16777216\r\n\r\n"));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST(RtspDecoder, HeaderLimitCountsTheBlockWithoutItsTerminator) {
    // The block is exactly the limit and the four terminator bytes lie beyond it, yet it decodes.
    const auto at_limit = decode_in_pieces(header_block(kHeaderLimit) + "\r\n\r\n", {});
    EXPECT_FALSE(at_limit.error);
    EXPECT_EQ(at_limit.requests.size(), 1u);

    // Without a terminator, the limit is passed only when no terminator could still start within it.
    const auto waiting = decode_in_pieces(std::string(kHeaderLimit, 'a'), {});
    EXPECT_FALSE(waiting.error);
    // The terminator has begun inside the limit and could still complete, so no error is raised
    // yet.
    EXPECT_FALSE(decode_in_pieces(header_block(kHeaderLimit) + "\r\n\r", {}).error);

    // A block far over the limit reports the least size known to be over it, as a split stream would.
    EXPECT_EQ(decode_error(header_block(70000) + "\r\n\r\n").size, kHeaderLimit + 1);
}

TEST(RtspDecoder, HeaderAtTheLimitIsAcceptedWhereverItsTerminatorIsCut) {
    const std::string stream = header_block(kHeaderLimit) + "\r\n\r\nOPTIONS * RTSP/1.0\r\n\r\n";
    // Cuts from two bytes before the terminator to past its end split CR LF CR LF at each
    // position, and every split must still yield both requests.
    for (std::size_t cut = kHeaderLimit - 2; cut <= kHeaderLimit + 4; ++cut) {
        const auto outcome = decode_in_pieces(stream, {cut});
        EXPECT_FALSE(outcome.error) << "cut at " << cut;
        EXPECT_EQ(outcome.requests.size(), 2u) << "cut at " << cut;
    }
}

TEST(RtspDecoder, ReturnsCompleteRequestsAndKeepsTheRest) {
    RtspDecoder decoder(kHeaderLimit, kBodyLimit);
    // The third body declares 3 bytes but only ab has arrived, so that request stays buffered.
    auto first = decoder.push(bytes_of("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                                       "GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 6\r\n\r\nvolume"
                                       "SETUP * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 3\r\n\r\nab"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].cseq(), 1u);
    EXPECT_EQ((*first)[1].cseq(), 2u);
    EXPECT_EQ(text_of((*first)[1].body), "volume");
    // The third request's header block is in: its whole length is known while its body arrives.
    EXPECT_EQ(decoder.incomplete_request_bytes(),
              std::string_view("SETUP * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 3\r\n\r\nabc").size());

    auto second = decoder.push(bytes_of("c"));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].cseq(), 3u);
    EXPECT_EQ(text_of((*second)[0].body), "abc");
    EXPECT_EQ(decoder.incomplete_request_bytes(), 0u);

    // Without a complete header block the request length is unknown, so the count stays zero.
    auto short_push = decoder.push(bytes_of("OPT"));
    ASSERT_TRUE(short_push);
    EXPECT_TRUE(short_push->empty());
    EXPECT_EQ(decoder.incomplete_request_bytes(), 0u);  // no header block yet
}

TEST(RtspDecoder, AnErrorDiscardsTheRequestsOfItsCallAndSticks) {
    RtspDecoder decoder(kHeaderLimit, kBodyLimit);
    // The first request is valid, but the BAD line fails the same push, so nothing is returned and
    // later pushes repeat that error.
    const auto failed = decoder.push(bytes_of("OPTIONS * RTSP/1.0\r\n\r\nBAD\r\n\r\n"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid RTSP request line: BAD");
    const auto again = decoder.push(bytes_of("OPTIONS * RTSP/1.0\r\n\r\n"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), failed.error());
}

// Any cut of a stream into reads gives the same requests, or the same error.
TEST(RtspDecoder, ResultDoesNotDependOnHowTheStreamIsCut) {
    struct Case {
        std::string stream;
        std::uint64_t header_limit;
        std::uint64_t body_limit;
    };
    // The SETUP body is ten bytes, eight of them CR LF pairs, so the decoder must count body bytes
    // rather than search for a terminator there. The GET_PARAMETER body also ends in CR LF.
    const std::string requests =
        "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
        "SETUP rtsp://h/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n\r\n\r\n\r\n\r\nxx"
        "GET_PARAMETER * RTSP/1.0\r\nX: 1\r\nx: 2\r\nContent-Length: 8\r\n\r\nvolume\r\n"
        "POST /feedback RTSP/1.0\r\n\r\n";
    const std::string short_requests = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nGET / RTSP/1.0\r\nContent-Length: 3\r\n\r\nabc";
    // Further cases end in an incomplete body, in an HTTP request line followed by valid requests,
    // and in a body one byte over a limit of 10. The small-limit cases probe block sizes and
    // partial terminators around 40 bytes.
    const Case cases[] = {
        {requests, kHeaderLimit, kBodyLimit},
        {requests + "RECORD * RTSP/1.0\r\nContent-Length: 5\r\n\r\nab", kHeaderLimit, kBodyLimit},
        {requests + "RECORD * HTTP/1.1\r\n\r\n" + requests, kHeaderLimit, kBodyLimit},
        {requests + "RECORD * RTSP/1.0\r\nContent-Length: 11\r\n\r\n", kHeaderLimit, 10},
        // Header blocks around a small limit, with and without terminators.
        {short_requests, 40, 16},
        {short_requests + std::string(60, 'a'), 40, 16},
        {short_requests + std::string(38, 'a') + "\r\n\r", 40, 16},
        {short_requests + std::string(41, 'a') + "\r\n\r\n", 40, 16},
        {short_requests + "GET / RTSP/1.0\r\nX-Header-Of-Forty: 1234\r\n\r\n", 40, 16},
    };
    // A fixed seed keeps the random cuts the same on every run.
    std::mt19937 random(20240611);
    for (const auto& c : cases) {
        const auto whole = decode_in_pieces(c.stream, {}, c.header_limit, c.body_limit);
        std::vector<std::size_t> every_byte(c.stream.size());
        for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
        // The first split pushes one byte at a time. The others use one to eight sorted random
        // offsets, which may repeat.
        std::vector<std::vector<std::size_t>> splits = {every_byte};
        for (int round = 0; round < 200; ++round) {
            std::uniform_int_distribution<std::size_t> count(1, 8);
            std::uniform_int_distribution<std::size_t> position(0, c.stream.size());
            std::vector<std::size_t> cuts(count(random));
            for (auto& cut : cuts) cut = position(random);
            std::sort(cuts.begin(), cuts.end());
            splits.push_back(std::move(cuts));
        }
        for (const auto& cuts : splits) {
            const auto split = decode_in_pieces(c.stream, cuts, c.header_limit, c.body_limit);
            ASSERT_EQ(split.error, whole.error) << c.stream;
            // Requests are compared only when there is no error, because requests returned before
            // the failing push depend on where the cuts fall.
            if (!whole.error) {
                ASSERT_EQ(split.requests, whole.requests) << c.stream;
            }
        }
    }
}

// A large header block and a body arriving one byte per read: with a decoder that parsed the header
// again, or searched the buffer from its start, on every read this would not finish in a test run.
TEST(RtspDecoder, RequestArrivingByteByByteIsDecodedOnce) {
    // 60000 header bytes and a 1048576-byte body, both under the limits, are sent one byte per
    // push.
    std::string stream = header_block(60000) + "\r\nContent-Length: 1048576\r\n\r\n";
    stream.append(1048576, 'b');
    RtspDecoder decoder(kHeaderLimit, kBodyLimit);
    std::vector<RtspRequest> decoded;
    for (const char c : stream) {
        auto result = decoder.push(bytes_of(std::string_view(&c, 1)));
        ASSERT_TRUE(result);
        decoded.insert(decoded.end(), result->begin(), result->end());
    }
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].body.size(), 1048576u);
}

TEST(RtspRequest, CSeqIsAnUnsigned32BitDecimal) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint32_t> cseq;
    };
    // Accepted: digits with an optional plus and leading zeros, up to 4294967295. Rejected:
    // missing, empty, sign only, negative, 4294967296 and any other character.
    const Case cases[] = {
        {"3", 3},           {"+7", 7},          {"4294967295", 4294967295u}, {"007", 7},
        {std::nullopt, {}}, {"", {}},           {"+", {}},                   {"-", {}},
        {"-1", {}},         {"4294967296", {}}, {"1a", {}},                  {"1 2", {}},
    };
    for (const auto& c : cases) {
        // The value is set directly under the lower-case key, the form the decoder stores.
        RtspRequest request{Method::parse("OPTIONS"), "*", "RTSP/1.0", {}, {}};
        if (c.value) request.headers["cseq"] = *c.value;
        EXPECT_EQ(request.cseq(), c.cseq) << c.value.value_or("(missing)");
    }
}

TEST(Method, ParsesTheElevenWordsExactly) {
    // Eleven upper-case words map to named kinds, and other spellings give Other; as_str returns
    // the text as given in every case.
    const std::pair<std::string_view, Method::Kind> words[] = {
        {"OPTIONS", Method::Kind::Options},
        {"ANNOUNCE", Method::Kind::Announce},
        {"SETUP", Method::Kind::Setup},
        {"RECORD", Method::Kind::Record},
        {"PAUSE", Method::Kind::Pause},
        {"FLUSH", Method::Kind::Flush},
        {"TEARDOWN", Method::Kind::Teardown},
        {"GET_PARAMETER", Method::Kind::GetParameter},
        {"SET_PARAMETER", Method::Kind::SetParameter},
        {"GET", Method::Kind::Get},
        {"POST", Method::Kind::Post},
        {"Get", Method::Kind::Other},
        {"PUT", Method::Kind::Other},
    };
    for (const auto& [word, kind] : words) {
        const auto method = Method::parse(word);
        EXPECT_EQ(method.kind(), kind) << word;
        EXPECT_EQ(method.as_str(), word);
    }
}

TEST(RtspResponse, WritesStatusSortedHeadersAndBody) {
    // ok writes CSeq only when given a value, and always writes the Server header.
    EXPECT_EQ(text_of(RtspResponse::ok(3).to_bytes()), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nServer: AirTunes/220.68\r\n\r\n");
    EXPECT_EQ(text_of(RtspResponse::ok(std::nullopt).to_bytes()), "RTSP/1.0 200 OK\r\nServer: AirTunes/220.68\r\n\r\n");

    // with_header and with_body replace earlier values, so only the last Session and body remain.
    // Headers are written sorted by name, and Content-Length, 18 for this body, comes last.
    const auto reply = RtspResponse::ok(1)
                           .with_header("Session", "old")
                           .with_body("text/plain", vec("ignored"))
                           .with_body("text/parameters", vec("volume: 0.000000\r\n"))
                           .with_header("Session", "42");
    EXPECT_EQ(text_of(reply.to_bytes()),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: text/parameters\r\nServer: AirTunes/220.68\r\n"
              "Session: 42\r\nContent-Length: 18\r\n\r\nvolume: 0.000000\r\n");

    // A response with no headers and no body writes only the status line and blank line, without
    // Content-Length.
    RtspResponse error{.status = 503, .reason = "Service Unavailable", .headers = {}, .body = {}};
    EXPECT_EQ(text_of(error.to_bytes()), "RTSP/1.0 503 Service Unavailable\r\n\r\n");
}

TEST(RtspResponse, NeverBreaksALineInsideAHeaderValue) {
    // A request header value can hold a lone CR or LF; echoed into a reply it must stay on its line.
    const auto request = decode_one("SETUP * RTSP/1.0\r\nTransport: a\rInjected: 1\nb\r\n\r\n");
    const auto reply = RtspResponse::ok(std::nullopt).with_header("Transport", *request.header("transport"));
    EXPECT_EQ(text_of(reply.to_bytes()),
              "RTSP/1.0 200 OK\r\nServer: AirTunes/220.68\r\nTransport: a Injected: 1 b\r\n\r\n");
}

}  // namespace
