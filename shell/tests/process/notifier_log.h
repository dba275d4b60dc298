/*
 * Collects, under one mutex, each name and exit code passed to the notifier, so that a test thread
 * can block until enough calls have arrived.
 */
#pragma once
// Records a child service's notifier calls so that a test can wait for them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "supervision/exit_notifier.h"

namespace orvessa::test {

struct NotifierLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> calls;

    // The returned callable holds a bare pointer to this log, so the log must outlive it.
    ExitNotifier callback() {
        return [this](const std::string& name, std::optional<std::int32_t> code) {
            std::lock_guard lock(mutex);
            calls.emplace_back(name, code);
            changed.notify_all();
        };
    }
    // n is compared with the whole list, so earlier calls count too.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

}  // namespace orvessa::test
