#include "desktop/startup.h"

#include <atomic>
#include <string>
#include <vector>

#include "database/collation.h"
#include "database/connection.h"
#include "database/dev_schema.h"
#include "database/migration_runner.h"
#include "database/postgres_service.h"
#include "database/programs_folder.h"
#include "desktop/update_prompt.h"
#include "platform/instance.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "platform/text.h"
#include "secrets/secrets.h"
#include "settings/identity.h"
#include "supervision/child_service.h"
#include "supervision/commands.h"
#include "supervision/leftovers.h"
#include "supervision/supervisor.h"
#include "versions/restore_journal.h"
#include "versions/snapshots.h"

namespace orvessa {

namespace {

constexpr const char* COULD_NOT_START = "Varnholt Orvessa could not start";
constexpr const char* STOPPED = "Varnholt Orvessa stopped";

std::shared_ptr<Service> make_child(ChildDefinition definition, std::shared_ptr<std::atomic<bool>> launches_closed) {
    definition.launches_closed = std::move(launches_closed);
    return std::make_shared<ChildService>(std::move(definition));
}

}  // namespace

std::string exit_message(const std::string& name, std::optional<std::int32_t> code) {
    return "The " + name + " exited unexpectedly (code " + (code ? std::to_string(*code) : std::string("none")) + ").";
}

ExitNotifier make_exit_notifier(std::shared_ptr<App> app, std::shared_ptr<ShellState> state) {
    return [app = std::move(app), state = std::move(state)](const std::string& name, std::optional<std::int32_t> code) {
        report_fatal(*app, *state, STOPPED, exit_message(name, code));
    };
}

bool port_is_free(std::uint16_t port) { return platform::port_is_free(port); }

Status ensure_port_free(const std::string& name, std::uint16_t port) {
    if (port_is_free(port)) return {};
    return fail("Port " + std::to_string(port) + " needed by the " + name + " is already in use on " + LOOPBACK_HOST +
                ".");
}

Expected<std::uint16_t> pick_free_port() { return platform::pick_free_port(); }

Expected<bool> hold_data_folder(ShellState& state, const std::filesystem::path& data_dir) {
    auto narrowed = platform::make_own_dir_private(data_dir);
    if (!narrowed) return fail("The data folder " + path_text(data_dir) + " cannot be created: " + narrowed.error());
    auto lock = platform::FolderLock::acquire(data_dir / DATA_FOLDER_LOCK);
    if (!lock) return fail(lock.error());
    if (!lock->held())
        return fail("The data folder " + path_text(data_dir) + " is in use by another running Varnholt Orvessa.");
    state.data_folder_lock = std::make_shared<platform::FolderLock>(std::move(*lock));
    return *narrowed;
}

namespace {

// Where the PostgreSQL programs may run from when their own folder cannot serve: this data folder's run folder,
// else that of the default data folder, both private to this user.
std::vector<std::filesystem::path> postgres_copy_places(const RuntimeLayout& layout) {
    std::vector<std::filesystem::path> places{layout.run_dir / "postgres-programs"};
    if (auto root = platform::user_data_root())
        places.push_back(*root / identity::IDENTIFIER / "run" / "postgres-programs");
    return places;
}

// Steps 1 to 20 and the final step; any failure text goes to report_fatal by the caller.
Status run_steps(const StartupInputs& in, std::shared_ptr<UpdateWatch>& watch) {
    App& app = *in.app;
    ShellState& state = *in.state;

    if (in.guard_error) return fail(*in.guard_error);
    if (!in.ports) return fail(in.ports.error());
    const Ports ports = *in.ports;

    auto resolved = resolve_layout(system_app_dirs(), project_dir(), in.packaged, in.use_build);
    if (!resolved) return fail(resolved.error());
    const RuntimeLayout& layout = resolved->layout;
    const std::filesystem::path& resource_dir = resolved->resource_dir;

    // Nothing in the data folder is made before this step. From here on no other shell works on this folder:
    // one started from another session would otherwise take this one's children for leftovers and end them.
    const std::filesystem::path data_dir = layout.pgdata.parent_path();
    auto narrowed = hold_data_folder(state, data_dir);
    if (!narrowed) return fail(narrowed.error());

    auto opened = Logger::open(layout.desktop_log);
    if (!opened) return fail("The log " + path_text(layout.desktop_log) + " could not be opened: " + opened.error());
    std::shared_ptr<Logger> logger = *opened;
    if (*narrowed)
        logger->log("supervisor", "The data folder " + path_text(data_dir) +
                                      " could be read by other accounts; it is now private to this user.");
    // Before anything looks at pgdata: a restore that a kill cut short is finished.
    if (auto settled = finish_interrupted_restore(data_dir, *logger); !settled) return settled;

    if (in.use_build) {
        if (auto ok = check_app_files(layout); !ok) return ok;
    } else {
        if (auto ok = check_sources(layout); !ok) return ok;
    }
    const Installation installation = read_installation(layout, in.use_build);
    // Which build this is; a data folder remembers the last one that opened it. The snapshot and the migrations
    // of this start are this build's, whatever lands in the installation meanwhile.
    std::string build;
    if (in.use_build) {
        build = build_identity(installation);
        logger->log("supervisor", build);
    }
    // From the identities just read: an update from here on closes the children's launches and asks the user.
    auto launches_closed = std::make_shared<std::atomic<bool>>(false);
    if (!in.seed) {
        watch = std::make_shared<UpdateWatch>(
            installation, logger, [state = in.state] { return state->stopping.load(); },
            ask_in_window(in.app, in.state, logger));
        launches_closed = watch->launches_closed();
        if (auto ok = watch->begin(); !ok) return ok;
    }
    if (auto ok = check_seed_allowed(in.use_build, in.seed); !ok) return ok;

    auto node = resolve_node(resource_dir, in.packaged, in.use_build);
    if (!node) return fail(node.error());

    end_leftover_child("frontend", ports.frontend_port, layout.run_dir, *node, logger);
    end_leftover_child("backend", ports.backend_port, layout.run_dir, *node, logger);

    if (auto ok = ensure_port_free("frontend", ports.frontend_port); !ok) return ok;
    if (auto ok = ensure_port_free("backend", ports.backend_port); !ok) return ok;
    // The checks have passed: the window's engine gets ready while the services start, not after them.
    if (!in.seed) prepare_window_storage(app);

    const bool database_exists = PostgresService::cluster_exists(layout.pgdata);
    auto secrets = load_or_create_secrets(layout.secrets_file, database_exists);
    if (!secrets) return fail(secrets.error());

    ExitNotifier notifier = make_exit_notifier(in.app, in.state);
    auto pg_root = programs_folder_for_tools(resolve_pg_root(project_dir(), resource_dir, in.packaged, in.use_build),
                                             postgres_copy_places(layout), *logger);
    if (!pg_root) return fail(pg_root.error());
    auto postgres_port = pick_free_port();
    if (!postgres_port) return fail(postgres_port.error());
    auto postgres = std::make_shared<PostgresService>(*pg_root, layout.pgdata, secrets->postgres_password, logger,
                                                      notifier, *postgres_port);
    // A build that has not opened this folder yet gets a copy of the cluster first, while no server runs on it.
    if (in.use_build)
        postgres->set_before_launch([pgdata = layout.pgdata, build, logger] {
            return snapshot_before_new_build(pgdata, build, *logger);
        });
    const std::string db_url = database_url(*postgres);

    ServiceContext context{layout,   *secrets, resolve_sync_url(), *node, resolve_pdf_renderer(resource_dir),
                           logger,   notifier, ports.frontend_port, ports.backend_port};

    std::vector<std::shared_ptr<Service>> services{postgres, std::make_shared<CollationCheck>(postgres, logger)};
    std::shared_ptr<MigrationRunner> migrations;
    if (in.use_build) {
        migrations = std::make_shared<MigrationRunner>(
            layout.backend_build / "db", postgres, logger,
            [watch](const MigrationSource& source) { return watch ? watch->check_source(source) : Status{}; });
        services.push_back(migrations);
        if (!in.seed) {
            auto backend = backend_built(context, db_url);
            if (!backend) return fail(backend.error());
            services.push_back(make_child(*backend, launches_closed));
            services.push_back(make_child(frontend_built(context), launches_closed));
        }
    } else {
        services.push_back(
            std::make_shared<DevSchemaSync>(layout.backend_source, layout.schema_stamp, *node, postgres, logger));
        if (!in.seed) {
            auto backend = backend_from_source(context, db_url);
            if (!backend) return fail(backend.error());
            services.push_back(make_child(*backend, launches_closed));
            services.push_back(make_child(frontend_from_source(context), launches_closed));
        }
    }

    auto supervisor = std::make_shared<Supervisor>(std::move(services), logger);
    publish_supervisor(state, supervisor);
    // Either the shutdown path saw the supervisor and cancels it, or we see stopping here and start nothing.
    if (state.stopping.load()) return {};

    if (auto started = supervisor->start_all(); !started) {
        // Only a fault of the update itself is mended by the data from before it; any other would lose the work.
        StartFault fault = migrations && migrations->update_failed() ? StartFault::update_failed
                           : postgres->refused_to_start()            ? StartFault::server_refused
                                                                     : StartFault::other;
        if (in.use_build) log_way_back(data_dir, build, fault, *logger);
        return started;
    }
    if (in.use_build) {
        // Only for the manifest of a later snapshot; the start does not depend on it.
        if (auto kept = remember_opened_build(layout.pgdata.parent_path(), build, *postgres); !kept)
            logger->log("supervisor", "the migrations of this start could not be recorded: " + kept.error());
    }

    if (in.seed) {
        if (auto seeded = seed_run(context, db_url); !seeded) return seeded;
        logger->log("seed", "done");
        request_exit(app, 0);
        return {};
    }
    return show_frontend(app, std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(ports.frontend_port) +
                                  "/login",
                         logger);
}

}  // namespace

void run_startup(StartupInputs inputs) {
    std::shared_ptr<UpdateWatch> watch;
    Status result = run_steps(inputs, watch);
    // A start that an update stopped asks about the update instead of reporting an error.
    if (watch && watch->start_ended(result.has_value())) return;
    if (!result) report_fatal(*inputs.app, *inputs.state, COULD_NOT_START, result.error());
}

}  // namespace orvessa
