#pragma once
// A responder for tests: touches no network, records every call in a journal that the test keeps,
// and fails on request. Header-only so that only tests compile it.

#include "receiver/mdns/responder.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane::receiver::mdns {

// What the fake responders of one test did, and how they should fail. Shared between the test
// and every responder its factory starts.
class FakeResponderJournal {
public:
    // Make the next starts fail with this text (nullopt: succeed).
    void fail_start(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        start_error_ = std::move(text);
    }
    // Make the registration of this full name fail with the text.
    void fail_register(std::string full_name, std::string text) {
        std::lock_guard lock(mutex_);
        register_failures_.push_back({std::move(full_name), std::move(text)});
    }

    // Every call in order: "start", "register {full name}", "unregister {full name}", "shutdown".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Every record passed to a successful registration, in order.
    std::vector<ServiceRecord> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    // Full names registered and not unregistered since, by responders not shut down.
    std::vector<std::string> active() const {
        std::lock_guard lock(mutex_);
        return active_;
    }
    int running_responders() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    friend class FakeResponder;
    friend ResponderFactory fake_responder_factory(std::shared_ptr<FakeResponderJournal>);

    struct RegisterFailure {
        std::string full_name;
        std::string text;
    };

    mutable std::mutex mutex_;
    std::optional<std::string> start_error_;
    std::vector<RegisterFailure> register_failures_;
    std::vector<std::string> calls_;
    std::vector<ServiceRecord> registered_;
    std::vector<std::string> active_;
    int running_ = 0;
};

class FakeResponder final : public Responder {
public:
    explicit FakeResponder(std::shared_ptr<FakeResponderJournal> journal) : journal_(std::move(journal)) {}
    ~FakeResponder() override { shutdown(); }

    std::expected<void, std::string> register_service(const ServiceRecord& record) override {
        const auto name = record.full_name();
        std::lock_guard lock(journal_->mutex_);
        journal_->calls_.push_back("register " + name);
        for (const auto& failure : journal_->register_failures_) {
            if (failure.full_name == name) return std::unexpected(failure.text);
        }
        journal_->registered_.push_back(record);
        journal_->active_.push_back(name);
        mine_.push_back(name);
        return {};
    }

    void unregister_service(const std::string& full_name) override {
        std::lock_guard lock(journal_->mutex_);
        journal_->calls_.push_back("unregister " + full_name);
        forget(full_name);
    }

    void shutdown() override {
        std::lock_guard lock(journal_->mutex_);
        if (shut_down_) return;
        shut_down_ = true;
        journal_->calls_.push_back("shutdown");
        --journal_->running_;
        for (const auto& name : std::vector(mine_)) forget(name);
    }

private:
    void forget(const std::string& full_name) {
        const auto mine = std::ranges::find(mine_, full_name);
        if (mine == mine_.end()) return;
        mine_.erase(mine);
        journal_->active_.erase(std::ranges::find(journal_->active_, full_name));
    }

    std::shared_ptr<FakeResponderJournal> journal_;
    std::vector<std::string> mine_;
    bool shut_down_ = false;
};

inline ResponderFactory fake_responder_factory(std::shared_ptr<FakeResponderJournal> journal) {
    return [journal]() -> std::expected<std::unique_ptr<Responder>, std::string> {
        {
            std::lock_guard lock(journal->mutex_);
            journal->calls_.push_back("start");
            if (journal->start_error_) return std::unexpected(*journal->start_error_);
            ++journal->running_;
        }
        return std::make_unique<FakeResponder>(journal);
    };
}

}  // namespace kestrovane::receiver::mdns
