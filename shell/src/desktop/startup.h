#pragma once
// The startup sequence, run once on its own worker thread behind the splash page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell.h"
#include "settings/layout.h"
#include "supervision/exit_notifier.h"

namespace orvessa {

struct StartupInputs {
    std::shared_ptr<App> app;
    PortChoice ports;
    std::shared_ptr<ShellState> state;
    bool packaged = false;
    bool use_build = false;
    bool seed = false;
    // Why the single-instance guard could not be taken, if it could not: the start ends with this text rather
    // than run unguarded.
    std::optional<std::string> guard_error;
};

inline constexpr const char* DATA_FOLDER_LOCK = "instance.lock";

// Makes the data folder private to the user and takes its lock for the rest of the process: "The data folder {}
// is in use by another running Varnholt Orvessa." when another process holds it. True when an earlier version had
// left the folder open to other accounts and it was narrowed now.
Expected<bool> hold_data_folder(ShellState& state, const std::filesystem::path& data_dir);

// The text the exit notifier shows: "The {name} exited unexpectedly (code {code|none})."
std::string exit_message(const std::string& name, std::optional<std::int32_t> code);
// Built once per start; holds its own references to the application and the state.
ExitNotifier make_exit_notifier(std::shared_ptr<App> app, std::shared_ptr<ShellState> state);

bool port_is_free(std::uint16_t port);
// "Port {} needed by the {} is already in use on 127.0.0.1." when the port cannot be bound.
Status ensure_port_free(const std::string& name, std::uint16_t port);
Expected<std::uint16_t> pick_free_port();

// Returns nothing: ends in show_frontend, request_exit(0) after a seed run, or one report_fatal.
void run_startup(StartupInputs inputs);

}  // namespace orvessa
