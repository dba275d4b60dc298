#pragma once
// The child service with the helper program as the child, for the tests of either system: every service made here
// is stopped at the end, and every process it started (or listed in `pids`) is swept.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notifier_log.h"
#include "supervision/child_service.h"
#include "support.h"

namespace orvessa::test {

class ChildServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { sweeper.add_file(pids); }
    void TearDown() override {
        for (auto& s : services) s->stop();
    }

    std::shared_ptr<ChildService> make(const std::string& name, std::uint16_t port, std::vector<std::string> actions,
                                       const std::function<void(ChildServiceConfig&)>& adjust = {}) {
        ChildServiceConfig config;
        config.name = name;
        config.program = HELPER;
        config.arguments = std::move(actions);
        config.working_directory = dir.path();
        config.port = port;
        config.logger = log.logger;
        config.exit_notifier = notifier.callback();
        config.run_dir = dir / "run";
        if (adjust) adjust(config);
        auto service = std::make_shared<ChildService>(std::move(config));
        services.push_back(service);
        return service;
    }

    std::uint32_t current_pid(ChildService& s) {
        auto p = s.current_process();
        if (p) sweeper.add(p->pid);
        return p ? p->pid : 0;
    }
    fs::path pid_file(const std::string& name) const { return dir / "run" / (name + ".pid"); }

    TempDir dir;
    QuietLog log;
    NotifierLog notifier;
    Sweeper sweeper;
    fs::path pids = dir / "pids";
    std::vector<std::shared_ptr<ChildService>> services;
};

}  // namespace orvessa::test
