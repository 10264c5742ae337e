#pragma once
// A media backend for tests: touches no window or device, records every call in a journal the
// test keeps, and fails the operations it is told to. Header-only so that only tests compile it.

#include "receiver/media_backend.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovane::receiver::testing {

class FakeMediaJournal {
public:
    // Make every later call of this operation ("show_presentation", "configure_avc",
    // "decode_h264", "decode_aac_eld", "set_volume", "focus_window") fail with the text.
    void fail(const std::string& operation, std::string text) {
        std::lock_guard lock(mutex_);
        failures_[operation] = std::move(text);
    }

    // Every call in order: "create {id} {name} wall={0|1}", "{operation} {id}" (set_volume with
    // the decibels, decode calls with the byte count), "close {id}".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& call : calls_) n += call.starts_with(prefix) ? 1 : 0;
        return n;
    }

    // The bytes of a session's configure_avc, decode_h264 or decode_aac_eld calls, in call order.
    std::vector<std::vector<std::uint8_t>> payloads(const std::string& operation, const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto found = payloads_.find(operation + " " + id);
        return found == payloads_.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second;
    }

    void keep_payload(const std::string& operation, const std::string& id, std::span<const std::uint8_t> payload) {
        std::lock_guard lock(mutex_);
        payloads_[operation + " " + id].emplace_back(payload.begin(), payload.end());
    }

    MediaResult record(const std::string& operation, const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const auto failure = failures_.find(operation);
        if (failure != failures_.end()) return std::unexpected(failure->second);
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> calls_;
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> payloads_;
};

class FakeMediaSession final : public NativeMediaSession {
public:
    FakeMediaSession(std::shared_ptr<FakeMediaJournal> journal, std::string id)
        : journal_(std::move(journal)), id_(std::move(id)) {}

    MediaResult show_presentation() override { return call("show_presentation"); }
    MediaResult configure_avc(std::span<const std::uint8_t> avcc) override {
        journal_->keep_payload("configure_avc", id_, avcc);
        return call("configure_avc", std::to_string(avcc.size()));
    }
    MediaResult decode_h264(std::span<const std::uint8_t> access_unit, std::uint64_t timestamp, bool keyframe) override {
        journal_->keep_payload("decode_h264", id_, access_unit);
        return call("decode_h264", fmt::format("{} {} {}", access_unit.size(), timestamp, keyframe));
    }
    MediaResult decode_aac_eld(std::span<const std::uint8_t> frame, std::uint32_t rtp_timestamp,
                               std::uint16_t sequence) override {
        journal_->keep_payload("decode_aac_eld", id_, frame);
        return call("decode_aac_eld", fmt::format("{} {} {}", frame.size(), rtp_timestamp, sequence));
    }
    MediaResult set_volume(double decibels) override { return call("set_volume", fmt::format("{}", decibels)); }
    MediaResult focus_window() override { return call("focus_window"); }
    void close() override { journal_->record("close", "close " + id_); }

private:
    MediaResult call(const std::string& operation, const std::string& detail = {}) {
        return journal_->record(operation, operation + " " + id_ + (detail.empty() ? "" : " " + detail));
    }

    std::shared_ptr<FakeMediaJournal> journal_;
    std::string id_;
};

class FakeMediaFactory final : public NativeMediaFactory {
public:
    explicit FakeMediaFactory(std::shared_ptr<FakeMediaJournal> journal) : journal_(std::move(journal)) {}

    std::shared_ptr<NativeMediaSession> create(const NativeSessionConfig& config) override {
        journal_->record("create", fmt::format("create {} {} wall={}", config.id, config.name, config.wall ? 1 : 0));
        return std::make_shared<FakeMediaSession>(journal_, config.id);
    }

private:
    std::shared_ptr<FakeMediaJournal> journal_;
};

}  // namespace kestrovane::receiver::testing
