#include "desktop/app.h"

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "database/connection.h"
#include "desktop/app_windows.h"
#include "desktop/assets.h"
#include "desktop/console.h"
#include "desktop/navigation.h"
#include "desktop/opener.h"
#include "desktop/second_launch.h"
#include "desktop/shell.h"
#include "desktop/snapshot_commands.h"
#include "desktop/url.h"
#include "platform/activation.h"
#include "platform/file.h"
#include "platform/file_mode.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/webview.h"
#include "settings/identity.h"
#include "settings/layout.h"

namespace orvessa {

namespace {

struct SetupInputs {
    std::shared_ptr<ShellState> state;
    bool packaged = false;
    bool use_build = false;
    bool seed = false;
    std::optional<std::string> guard_error;
};

enum class RunEvent { exit };

void on_console_interrupt(App& app) { request_exit(app, 0); }

// A second launch handed over its arguments and folder; they are not used. The window comes to the front, with
// the second launch's activation: a desktop that guards the focus lets a window take it only with that.
void on_second_instance(App& app, const platform::HandOver& message) {
    if (!app.shell().has_window(MAIN_WINDOW_LABEL)) return;
    app.shell().present(MAIN_WINDOW_LABEL, message.activation);
}

// The final exit event: after it the process ends, so every started service is stopped first.
void on_run_event(ShellState& state, RunEvent event) {
    if (event != RunEvent::exit) return;
    state.stopping.store(true);
    stop_services(state);
}

// Before the display is connected: the main window's task goes first into the queue that the loop will run, then
// the worker starts, so that everything the worker asks of the window finds the window made.
Status setup_shell(const std::shared_ptr<App>& app, const SetupInputs& inputs,
                   const std::function<void(StartupInputs)>& startup) {
    // Refusal leaves the terminal's default: the process ends on the signal, which is no worse.
    platform::install_interrupt_handler([app] { on_console_interrupt(*app); });
    PortChoice ports = choose_ports(inputs.use_build);
    if (!inputs.seed) {
        // A failed port choice still opens the window on the default ports; the worker reports the error.
        app->shell().dispatch([app, ports] {
            if (auto created = create_main_window(*app, ports); !created) {
                print_error("error while running the app: the main window cannot be created: " + created.error());
                platform::end_process(3);
            }
        });
    }
    StartupInputs worker_inputs{app,        ports,      inputs.state, inputs.packaged, inputs.use_build,
                                inputs.seed, inputs.guard_error};
    try {
        std::thread(startup, std::move(worker_inputs)).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("the startup worker cannot be started: ") + error.what());
    }
    return {};
}

// Where the web engine keeps what must survive a restart (cookies, storage), and its cache: inside the data
// directory, never in the home folder's defaults named after the program. Nothing when the data directory is
// unknown; the engine then keeps everything in memory. The window shell makes these folders only when the
// window leaves the splash page, which the startup sequence does after it has made the data folder.
void place_web_data(platform::ShellOptions& options, BuildSwitches switches) {
    auto resolved = resolve_layout(system_app_dirs(), project_dir(), switches.packaged, switches.use_build);
    if (!resolved) return;
    std::filesystem::path webview = resolved->layout.pgdata.parent_path() / "webview";
    options.data_dir = webview / "data";
    options.cache_dir = webview / "cache";
}

std::optional<platform::SchemeReply> serve_asset(const std::string& uri) {
    auto url = parse_url(uri);
    if (!url || url->scheme != ASSET_SCHEME || !url->has_host || url->host != ASSET_HOST || url->port)
        return std::nullopt;
    auto bytes = find_asset(url->path);
    if (!bytes) return std::nullopt;
    return platform::SchemeReply{std::move(*bytes), asset_media_type(url->path)};
}

// After the orderly end, when the user chose Restart on the update prompt: the program installed where this one
// was started from takes this process's place, on the same data folder, with both locks handed over so that no
// other launch can come between.
[[noreturn]] void restart_updated(const Expected<std::filesystem::path>& program,
                                  const std::vector<std::string>& arguments,
                                  const Expected<platform::InstanceGuard>& guard, const ShellState& state) {
    std::string reason = program ? std::string() : program.error();
    if (program) {
        std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
        auto replaced = platform::replace_process_image(*program, rest, guard ? &*guard : nullptr,
                                                        state.data_folder_lock.get());
        reason = replaced.error();
    }
    print_error(std::string(identity::PRODUCT_NAME) + " could not restart: " + reason);
    platform::end_process(1);
}

}  // namespace

bool is_seed_run(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == "--seed") return true;
    return false;
}

void run_app_with(int argc, char** argv, BuildSwitches switches, RunHooks hooks) {
    // Before any folder is made and before the web engine starts its processes, which inherit the mask: cookies
    // and storage must not depend on the data folder's own mode to stay the user's.
    platform::keep_new_files_private();
    platform::fill_closed_standard_streams();
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    // The snapshot commands run without a window, a display or the single-instance guard.
    if (auto code = run_snapshot_command(arguments, switches.packaged, switches.use_build)) platform::end_process(*code);
    bool seed = is_seed_run(arguments);
    auto state = std::make_shared<ShellState>();
    // While this is still the only thread.
    forget_database_client_environment();
    platform::take_handed_locks();
    // This launch's own: the first window or the hand-over spends it, and no child inherits it.
    const platform::Activation activation = platform::take_launch_activation();
    // Where a restart after an update finds the program: the file this one was started from, before any update
    // renames another over it.
    const auto program = platform::executable_file();

    auto guard = take_instance_or_hand_over(identity::IDENTIFIER, arguments, activation);
    // Without the guard the start ends with the reason in one dialog: an unguarded second instance would take
    // the first one's children and database for leftovers of a crashed run.
    std::optional<std::string> guard_error;
    if (!guard) guard_error = "The single-instance guard cannot be taken: " + guard.error();

    platform::ShellOptions options;
    options.program_name = identity::IDENTIFIER;
    options.application_name = identity::PRODUCT_NAME;
    options.icon_png = find_asset(WINDOW_ICON_ASSET).value_or("");
    options.scheme = ASSET_SCHEME;
    options.scheme_handler = serve_asset;
    options.activation = activation;
    place_web_data(options, switches);
    std::shared_ptr<platform::WindowShell> shell = platform::create_window_shell(std::move(options));
    auto app = std::make_shared<App>(shell, open_in_browser, std::move(hooks.page_loaded));

    if (guard) {
        auto listening = guard->listen([app](platform::HandOver message) {
            app->shell().dispatch([app, message = std::move(message)] { on_second_instance(*app, message); });
        });
        if (!listening) print_error(std::string(identity::PRODUCT_NAME) + ": " + listening.error());
    }

    SetupInputs inputs{state, switches.packaged, switches.use_build, seed, guard_error};
    if (auto ready = setup_shell(app, inputs, hooks.startup ? hooks.startup : run_startup); !ready) {
        print_error("error while running the app: " + ready.error());
        platform::end_process(3);
    }
    // While the worker checks and starts the database.
    if (auto connected = shell->connect(); !connected) {
        // What the worker has started by now stops before the process ends.
        on_run_event(*state, RunEvent::exit);
        print_error("error while building the app: " + connected.error());
        platform::end_process(2);
    }
    int code = shell->run();
    on_run_event(*state, RunEvent::exit);
    if (state->restart_requested.load()) restart_updated(program, arguments, guard, *state);
    platform::end_process(code);
}

void run_app(int argc, char** argv, BuildSwitches switches) { run_app_with(argc, argv, switches, RunHooks{}); }

}  // namespace orvessa
