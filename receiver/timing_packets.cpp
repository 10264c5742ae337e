/*
 * Converts system_clock times to 64-bit NTP timestamps, and builds and answers 32-byte timing
 * packets with each timestamp written big-endian by put_be64.
 */
#include "receiver/timing_packets.hpp"

#include <algorithm>

namespace kestrovane::receiver {
namespace {

constexpr std::uint64_t kSecondsFrom1900To1970 = 2208988800ULL;

void put_be64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

NtpTimestamp ntp_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    // Times before 1970 clamp to the 1970 epoch instead of going negative.
    if (since_epoch.count() < 0) return kSecondsFrom1900To1970 << 32;
    const auto total = static_cast<std::uint64_t>(since_epoch.count());
    // The seconds field keeps only 32 bits, so it wraps to 0 when it reaches 2^32.
    const std::uint64_t seconds = (total / 1'000'000'000ULL + kSecondsFrom1900To1970) & 0xFFFF'FFFFULL;
    // The remainder is below 10^9 < 2^30, so shifting it by 32 stays under 2^62. The division
    // floors, so 500 ms gives exactly 2^31.
    const std::uint64_t fraction = ((total % 1'000'000'000ULL) << 32) / 1'000'000'000ULL;
    return (seconds << 32) | fraction;
}

NtpTimestamp ntp_now() { return ntp_timestamp(std::chrono::system_clock::now()); }

std::array<std::uint8_t, kTimingRequestBytes> timing_request(const std::array<std::uint8_t, 8>& last_remote_transmit,
                                                             NtpTimestamp last_receive, NtpTimestamp now) {
    std::array<std::uint8_t, kTimingRequestBytes> request{};
    request[0] = 0x80;
    request[1] = 0xD2;
    request[3] = 0x07;
    std::copy(last_remote_transmit.begin(), last_remote_transmit.end(), request.begin() + 8);
    put_be64(request.data() + 16, last_receive);
    put_be64(request.data() + 24, now);
    return request;
}

std::size_t timing_reply_in_place(std::span<std::uint8_t, kTimingBufferBytes> buffer, std::size_t read_bytes,
                                  NtpTimestamp now) {
    buffer[0] = 0x01;
    put_be64(buffer.data() + 12, now);
    put_be64(buffer.data() + 20, now);
    // Timestamps go to fixed offsets up to byte 27 whatever was read, so a short read is reported
    // as a full request length.
    return std::max(read_bytes, kTimingRequestBytes);
}

}  // namespace kestrovane::receiver
