#pragma once
// The timing exchanges with a sender, in the NTP timestamp format: 64 bits big-endian, seconds
// since 1900 in the high half, the fraction of a second in the low half.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrovane::receiver {

using NtpTimestamp = std::uint64_t;

// A wall-clock time before 1970 counts as 1970-01-01 00:00.
NtpTimestamp ntp_timestamp(std::chrono::system_clock::time_point time);
NtpTimestamp ntp_now();

inline constexpr std::size_t kTimingRequestBytes = 32;
inline constexpr std::size_t kTimingBufferBytes = 128;

// The request the synchroniser sends every period: the sender's last transmit time as it stood in
// its reply, when that reply arrived, and now.
std::array<std::uint8_t, kTimingRequestBytes> timing_request(const std::array<std::uint8_t, 8>& last_remote_transmit,
                                                             NtpTimestamp last_receive, NtpTimestamp now);

// Turns the receive buffer of a TCP timing connection, after a read of `read_bytes` (1 to 128)
// bytes, into the reply in place; returns the reply's length, max(read_bytes, 32).
std::size_t timing_reply_in_place(std::span<std::uint8_t, kTimingBufferBytes> buffer, std::size_t read_bytes,
                                  NtpTimestamp now);

}  // namespace kestrovane::receiver
