#pragma once
// Collects what the running instance's listener receives, so that a test can wait for the hand-overs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/instance.h"

namespace orvessa::test {

class HandOverInbox {
public:
    void put(platform::HandOver message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        wake_.notify_all();
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    }
    std::vector<platform::HandOver> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<platform::HandOver> messages_;
};

}  // namespace orvessa::test
