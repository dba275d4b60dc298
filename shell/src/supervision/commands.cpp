#include "supervision/commands.h"

#include <system_error>

#include "platform/env.h"
#include "platform/private_dir.h"
#include "platform/text.h"
#include "supervision/run.h"

namespace orvessa {

namespace fs = std::filesystem;

namespace {

std::string loopback_url(const char* scheme, std::uint16_t port) {
    return std::string(scheme) + "://" + LOOPBACK_HOST + ":" + std::to_string(port);
}

Status create_folder(const fs::path& dir) {
    if (auto made = platform::create_private_directories(dir); !made) return fail(made.error());
    return {};
}

// Both backend builders need their working folder and the files folder before the program starts.
Status prepare_backend_folders(const RuntimeLayout& layout) {
    if (auto made = create_folder(layout.runtime_dir); !made) return made;
    return create_folder(layout.files_dir);
}

// Node.js 22 and later keep the code they compile in the folder that NODE_COMPILE_CACHE names and start faster
// from the next start on: the built frontend answers its first page about a quarter sooner. Node writes that
// folder only when it exits by itself, which a child whose tree is killed never does, so a preload writes what has
// been compiled since the last look, once a second; a look that finds nothing new writes nothing. Node.js 20
// ignores the variable and the preload finds no such call.
constexpr const char* COMPILE_CACHE_FOLDER = "node-compile-cache";
constexpr const char* WRITE_COMPILE_CACHE =
    "--import=data:text/javascript,import%20m%20from'node:module';"
    "m.flushCompileCache&&setInterval(()=>m.flushCompileCache(),1000).unref()";

// The built programs run the same files start after start, which is where the cache pays.
void add_compile_cache(Environment& env, const RuntimeLayout& layout) {
    env.emplace_back("NODE_COMPILE_CACHE", path_text(layout.runtime_dir / COMPILE_CACHE_FOLDER));
    // Options of the user's own environment stay, before the preload.
    std::string options = platform::env_nonempty("NODE_OPTIONS").value_or("");
    env.emplace_back("NODE_OPTIONS", options.empty() ? WRITE_COMPILE_CACHE : options + " " + WRITE_COMPILE_CACHE);
}

ChildDefinition definition(const ServiceContext& c, const char* name, std::vector<std::string> arguments,
                           fs::path working_directory, Environment environment, std::uint16_t port) {
    return ChildDefinition{name,   c.node,   std::move(arguments), std::move(working_directory), std::move(environment),
                           port,   c.logger, c.exit_notifier,      c.layout.run_dir};
}

}  // namespace

std::optional<fs::path> resolve_pdf_renderer(const fs::path& resource_dir) {
    if (auto configured = platform::env_nonempty("WKHTMLTOPDF_PATH")) return fs::path(*configured);
    fs::path bundled = resource_dir / "wkhtmltopdf" / "wkhtmltopdf";
    std::error_code ec;
    (void)fs::symlink_status(bundled, ec);
    if (!ec) return bundled;
    return std::nullopt;
}

Environment backend_environment(const ServiceContext& c, const std::string& database_url) {
    const std::string frontend = loopback_url("http", c.frontend_port);
    const std::string backend = loopback_url("http", c.backend_port);
    Environment env{
        {"DESKTOP_MODE", "1"},
        {"DESKTOP_ORIGIN", frontend},
        {"DESKTOP_SYNC_URL", c.sync_url},
        {"PORT", std::to_string(c.backend_port)},
        {"DATABASE_URL", database_url},
        {"IMPORTS_DIR", path_text(c.layout.imports_dir)},
        {"FILES_DIR", path_text(c.layout.files_dir)},
        {"JWT_SECRET", c.secrets.jwt_secret},
        {"COOKIE_SECRET", c.secrets.cookie_secret},
        {"APP_ENCRYPTION_SECRET", c.secrets.app_encryption_secret},
        {"FRONTEND_URL", frontend},
        {"PUBLIC_FRONTEND_URL", frontend},
        {"BACKEND_BASE_URL", backend},
        {"BASE_URL", backend},
    };
    if (c.pdf_renderer) env.emplace_back("WKHTMLTOPDF_PATH", path_text(*c.pdf_renderer));
    return env;
}

Environment frontend_environment(const ServiceContext& c) {
    Environment env{
        {"NEXT_PUBLIC_DESKTOP", "1"},
        {"NEXT_PUBLIC_BACKEND_ENDPOINT", loopback_url("http", c.backend_port)},
        {"NEXT_PUBLIC_WS_ENDPOINT", loopback_url("ws", c.backend_port)},
        {"NEXTAUTH_URL", loopback_url("http", c.frontend_port)},
        {"NEXTAUTH_SECRET", c.secrets.next_auth_secret},
    };
    if (c.pdf_renderer) env.emplace_back("WKHTMLTOPDF_PATH", path_text(*c.pdf_renderer));
    return env;
}

std::vector<std::string> tsx_arguments(const fs::path& backend_source, const fs::path& script) {
    return {path_text(backend_source / "node_modules" / "tsx" / "dist" / "cli.mjs"), "--tsconfig",
            path_text(backend_source / "tsconfig.json"), path_text(script)};
}

Expected<ChildDefinition> backend_built(const ServiceContext& c, const std::string& database_url) {
    if (auto ready = prepare_backend_folders(c.layout); !ready) return fail(ready.error());
    Environment env = backend_environment(c, database_url);
    env.emplace_back("NODE_ENV", "production");
    add_compile_cache(env, c.layout);
    return definition(c, "backend", {path_text(c.layout.backend_build / "app.mjs")}, c.layout.runtime_dir,
                      std::move(env), c.backend_port);
}

ChildDefinition frontend_built(const ServiceContext& c) {
    Environment env = frontend_environment(c);
    env.emplace_back("NODE_ENV", "production");
    env.emplace_back("PORT", std::to_string(c.frontend_port));
    env.emplace_back("HOSTNAME", LOOPBACK_HOST);
    add_compile_cache(env, c.layout);
    return definition(c, "frontend", {path_text(c.layout.frontend_build / "server.js")}, c.layout.frontend_build,
                      std::move(env), c.frontend_port);
}

Expected<ChildDefinition> backend_from_source(const ServiceContext& c, const std::string& database_url) {
    if (auto ready = prepare_backend_folders(c.layout); !ready) return fail(ready.error());
    Environment env = backend_environment(c, database_url);
    env.emplace_back("NODE_ENV", "development");
    return definition(c, "backend", tsx_arguments(c.layout.backend_source, c.layout.backend_source / "app.ts"),
                      c.layout.runtime_dir, std::move(env), c.backend_port);
}

ChildDefinition frontend_from_source(const ServiceContext& c) {
    const fs::path next = c.layout.frontend_source / "node_modules" / "next" / "dist" / "bin" / "next";
    return definition(c, "frontend",
                      {path_text(next), "dev", "--port", std::to_string(c.frontend_port), "--hostname", LOOPBACK_HOST},
                      c.layout.frontend_source, frontend_environment(c), c.frontend_port);
}

Status seed_run(const ServiceContext& c, const std::string& database_url) {
    if (auto made = create_folder(c.layout.runtime_dir); !made) return made;
    Environment env = backend_environment(c, database_url);
    env.emplace_back("NODE_ENV", "development");
    std::vector<std::string> arguments =
        tsx_arguments(c.layout.backend_source, c.layout.backend_source / "scripts" / "dev-db.ts");
    arguments.push_back("seed");
    Command command{c.node, std::move(arguments), c.layout.runtime_dir, std::move(env)};
    return run_to_completion(command, "seed", "Seeding the database", c.logger);
}

}  // namespace orvessa
