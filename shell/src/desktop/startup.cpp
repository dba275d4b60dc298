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

// What the first step settles for every later one: the ports, where everything lives, and the open log.
struct Grounds {
    Ports ports;
    ResolvedLayout resolved;
    std::filesystem::path data_dir;
    std::shared_ptr<Logger> logger;
};

// The installation as this start read it, and the build identity it logged (empty when the sources run).
struct ThisBuild {
    Installation installation;
    std::string build;
};

// The PostgreSQL service with what it was made from, and the URL the children reach it by.
struct Database {
    Secrets secrets;
    ExitNotifier notifier;
    std::shared_ptr<PostgresService> postgres;
    std::string db_url;
};

// The services in start order, with the context their commands were built from.
struct ServiceList {
    ServiceContext context;
    std::vector<std::shared_ptr<Service>> services;
    std::shared_ptr<MigrationRunner> migrations;  // none when the sources run
};

Expected<Grounds> settle_grounds(const StartupInputs& in) {
    if (in.guard_error) return fail(*in.guard_error);
    if (!in.ports) return fail(in.ports.error());
    auto resolved = resolve_layout(system_app_dirs(), project_dir(), in.packaged, in.use_build);
    if (!resolved) return fail(resolved.error());
    const RuntimeLayout& layout = resolved->layout;

    // Nothing in the data folder is made before this step. From here on no other shell works on this folder:
    // one started from another session would otherwise take this one's children for leftovers and end them.
    const std::filesystem::path data_dir = layout.pgdata.parent_path();
    auto narrowed = hold_data_folder(*in.state, data_dir);
    if (!narrowed) return fail(narrowed.error());

    auto opened = Logger::open(layout.desktop_log);
    if (!opened) return fail("The log " + path_text(layout.desktop_log) + " could not be opened: " + opened.error());
    std::shared_ptr<Logger> logger = *opened;
    if (*narrowed)
        logger->log("supervisor", "The data folder " + path_text(data_dir) +
                                      " could be read by other accounts; it is now private to this user.");
    return Grounds{*in.ports, std::move(*resolved), data_dir, std::move(logger)};
}

Expected<ThisBuild> check_installation(const StartupInputs& in, const Grounds& grounds) {
    const RuntimeLayout& layout = grounds.resolved.layout;
    // Before anything looks at pgdata: a restore that a kill cut short is finished.
    if (auto settled = finish_interrupted_restore(grounds.data_dir, *grounds.logger); !settled)
        return fail(settled.error());

    if (in.use_build) {
        if (auto ok = check_app_files(layout); !ok) return fail(ok.error());
    } else {
        if (auto ok = check_sources(layout); !ok) return fail(ok.error());
    }
    ThisBuild this_build{read_installation(layout, in.use_build), {}};
    // Which build this is; a data folder remembers the last one that opened it. The snapshot and the migrations
    // of this start are this build's, whatever lands in the installation meanwhile.
    if (in.use_build) {
        this_build.build = build_identity(this_build.installation);
        grounds.logger->log("supervisor", this_build.build);
    }
    return this_build;
}

// The flag that closes the children's launches: the watch's own, or one that stays open in a seed run.
Expected<std::shared_ptr<std::atomic<bool>>> begin_update_watch(const StartupInputs& in, const Grounds& grounds,
                                                                const ThisBuild& this_build,
                                                                std::shared_ptr<UpdateWatch>& watch) {
    // From the identities just read: an update from here on closes the children's launches and asks the user.
    auto launches_closed = std::make_shared<std::atomic<bool>>(false);
    if (!in.seed) {
        watch = std::make_shared<UpdateWatch>(
            this_build.installation, grounds.logger, [state = in.state] { return state->stopping.load(); },
            ask_in_window(in.app, in.state, grounds.logger));
        launches_closed = watch->launches_closed();
        if (auto ok = watch->begin(); !ok) return fail(ok.error());
    }
    return launches_closed;
}

// The Node.js program, once an earlier run's children are gone and both ports are free.
Expected<std::filesystem::path> clear_the_way(const StartupInputs& in, const Grounds& grounds) {
    if (auto ok = check_seed_allowed(in.use_build, in.seed); !ok) return fail(ok.error());

    auto node = resolve_node(grounds.resolved.resource_dir, in.packaged, in.use_build);
    if (!node) return fail(node.error());

    const RuntimeLayout& layout = grounds.resolved.layout;
    end_leftover_child("frontend", grounds.ports.frontend_port, layout.run_dir, *node, grounds.logger);
    end_leftover_child("backend", grounds.ports.backend_port, layout.run_dir, *node, grounds.logger);

    if (auto ok = ensure_port_free("frontend", grounds.ports.frontend_port); !ok) return fail(ok.error());
    if (auto ok = ensure_port_free("backend", grounds.ports.backend_port); !ok) return fail(ok.error());
    // The checks have passed: the window's engine gets ready while the services start, not after them.
    if (!in.seed) prepare_window_storage(*in.app);
    return node;
}

Expected<Database> make_database(const StartupInputs& in, const Grounds& grounds, const ThisBuild& this_build) {
    const RuntimeLayout& layout = grounds.resolved.layout;
    const bool database_exists = PostgresService::cluster_exists(layout.pgdata);
    auto secrets = load_or_create_secrets(layout.secrets_file, database_exists);
    if (!secrets) return fail(secrets.error());

    ExitNotifier notifier = make_exit_notifier(in.app, in.state);
    auto pg_root = programs_folder_for_tools(
        resolve_pg_root(project_dir(), grounds.resolved.resource_dir, in.packaged, in.use_build),
        postgres_copy_places(layout), *grounds.logger);
    if (!pg_root) return fail(pg_root.error());
    auto postgres_port = pick_free_port();
    if (!postgres_port) return fail(postgres_port.error());
    auto postgres = std::make_shared<PostgresService>(*pg_root, layout.pgdata, secrets->postgres_password,
                                                      grounds.logger, notifier, *postgres_port);
    // A build that has not opened this folder yet gets a copy of the cluster first, while no server runs on it.
    if (in.use_build)
        postgres->set_before_launch([pgdata = layout.pgdata, build = this_build.build, logger = grounds.logger] {
            return snapshot_before_new_build(pgdata, build, *logger);
        });
    std::string db_url = database_url(*postgres);
    return Database{std::move(*secrets), std::move(notifier), std::move(postgres), std::move(db_url)};
}

Expected<ServiceList> list_services(const StartupInputs& in, const Grounds& grounds, const std::filesystem::path& node,
                                    const Database& database, const std::shared_ptr<UpdateWatch>& watch,
                                    const std::shared_ptr<std::atomic<bool>>& launches_closed) {
    const RuntimeLayout& layout = grounds.resolved.layout;
    const std::shared_ptr<PostgresService>& postgres = database.postgres;
    const std::shared_ptr<Logger>& logger = grounds.logger;
    ServiceList list{ServiceContext{layout, database.secrets, resolve_sync_url(), node,
                                    resolve_pdf_renderer(grounds.resolved.resource_dir), logger, database.notifier,
                                    grounds.ports.frontend_port, grounds.ports.backend_port},
                     {postgres, std::make_shared<CollationCheck>(postgres, logger)},
                     nullptr};
    if (in.use_build) {
        list.migrations = std::make_shared<MigrationRunner>(
            layout.backend_build / "db", postgres, logger,
            [watch](const MigrationSource& source) { return watch ? watch->check_source(source) : Status{}; });
        list.services.push_back(list.migrations);
        if (!in.seed) {
            auto backend = backend_built(list.context, database.db_url);
            if (!backend) return fail(backend.error());
            list.services.push_back(make_child(*backend, launches_closed));
            list.services.push_back(make_child(frontend_built(list.context), launches_closed));
        }
    } else {
        list.services.push_back(
            std::make_shared<DevSchemaSync>(layout.backend_source, layout.schema_stamp, node, postgres, logger));
        if (!in.seed) {
            auto backend = backend_from_source(list.context, database.db_url);
            if (!backend) return fail(backend.error());
            list.services.push_back(make_child(*backend, launches_closed));
            list.services.push_back(make_child(frontend_from_source(list.context), launches_closed));
        }
    }
    return list;
}

// False when the application had begun to end before the supervisor was published: then nothing starts.
Expected<bool> publish_and_start(const StartupInputs& in, const Grounds& grounds, const ThisBuild& this_build,
                                 const Database& database, ServiceList& list) {
    auto supervisor = std::make_shared<Supervisor>(std::move(list.services), grounds.logger);
    publish_supervisor(*in.state, supervisor);
    // Either the shutdown path saw the supervisor and cancels it, or we see stopping here and start nothing.
    if (in.state->stopping.load()) return false;

    if (auto started = supervisor->start_all(); !started) {
        // Only a fault of the update itself is mended by the data from before it; any other would lose the work.
        StartFault fault = list.migrations && list.migrations->update_failed() ? StartFault::update_failed
                           : database.postgres->refused_to_start()             ? StartFault::server_refused
                                                                               : StartFault::other;
        if (in.use_build) log_way_back(grounds.data_dir, this_build.build, fault, *grounds.logger);
        return fail(started.error());
    }
    return true;
}

// The seed run ends the program; any other start shows the frontend.
Status after_start(const StartupInputs& in, const Grounds& grounds, const ThisBuild& this_build,
                   const Database& database, const ServiceList& list) {
    const std::shared_ptr<Logger>& logger = grounds.logger;
    if (in.use_build) {
        // Only for the manifest of a later snapshot; the start does not depend on it.
        if (auto kept = remember_opened_build(grounds.resolved.layout.pgdata.parent_path(), this_build.build,
                                              *database.postgres);
            !kept)
            logger->log("supervisor", "the migrations of this start could not be recorded: " + kept.error());
    }

    if (in.seed) {
        if (auto seeded = seed_run(list.context, database.db_url); !seeded) return seeded;
        logger->log("seed", "done");
        request_exit(*in.app, 0);
        return {};
    }
    return show_frontend(*in.app,
                         std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(grounds.ports.frontend_port) +
                             "/login",
                         logger);
}

// The whole start, step by step; the first failure's text goes to report_fatal by the caller. `watch` is set as
// soon as the update watch exists, so that the caller can tell a start an update stopped.
Status run_steps(const StartupInputs& in, std::shared_ptr<UpdateWatch>& watch) {
    auto grounds = settle_grounds(in);
    if (!grounds) return fail(grounds.error());
    auto this_build = check_installation(in, *grounds);
    if (!this_build) return fail(this_build.error());
    auto launches_closed = begin_update_watch(in, *grounds, *this_build, watch);
    if (!launches_closed) return fail(launches_closed.error());
    auto node = clear_the_way(in, *grounds);
    if (!node) return fail(node.error());
    auto database = make_database(in, *grounds, *this_build);
    if (!database) return fail(database.error());
    auto list = list_services(in, *grounds, *node, *database, watch, *launches_closed);
    if (!list) return fail(list.error());
    auto started = publish_and_start(in, *grounds, *this_build, *database, *list);
    if (!started) return fail(started.error());
    if (!*started) return {};
    return after_start(in, *grounds, *this_build, *database, *list);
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
