/*
 * Checks the commands and environments the shell prepares for its backend and frontend, both built
 * and run from source, as plain values. Each test sets up a context over its own temporary folder,
 * passes it to the builders and compares names, values, arguments and sometimes the folders on
 * disk. The context only names its paths, so a service folder found afterwards was made by the
 * builders. Variable names are compared as an ordered list in two tests, so adding, dropping or
 * moving a variable there means changing the expected list too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "supervision/commands.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Touches no disk. The secrets and the two ports all differ, so a mix-up between them shows as a
// wrong value. Four of the folders share the parent "data", which lets one test block them by
// putting a file there. The PDF renderer stays unset, which is why the expected name lists have no
// WKHTMLTOPDF_PATH.
ServiceContext context_in(const fs::path& root) {
    ServiceContext c;
    RuntimeLayout& l = c.layout;
    l.backend_source = root / "be-src";
    l.frontend_source = root / "fe-src";
    l.backend_build = root / "build" / "backend";
    l.frontend_build = root / "build" / "frontend";
    l.runtime_dir = root / "data" / "runtime";
    l.imports_dir = root / "data" / "imports";
    l.files_dir = root / "data" / "files";
    l.run_dir = root / "data" / "run";
    c.secrets = Secrets{"jwt", "cookie", "enc", "nextauth", "pgpass"};
    c.sync_url = "https://sync.example.test";
    c.node = "node";
    c.frontend_port = 47831;
    c.backend_port = 47832;
    return c;
}

// Keeps order and duplicates, so a comparison with its result catches a variable set twice as well
// as a misplaced one.
std::vector<std::string> names(const Environment& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k);
    return out;
}

// The marker for a missing name keeps "not set" apart from "set to an empty text"; with duplicates
// the first entry counts.
std::string value(const Environment& env, const std::string& name) {
    auto it = std::find_if(env.begin(), env.end(), [&](auto& p) { return p.first == name; });
    return it == env.end() ? "<absent>" : it->second;
}

TEST(Commands, BackendEnvironmentInItsOrderWithTheLoopbackAddresses) {
    TempDir tmp;
    auto c = context_in(tmp.path());
    auto env = backend_environment(c, "postgresql://varnholt:pw@127.0.0.1:5555/orvessa");
    EXPECT_EQ(names(env), (std::vector<std::string>{"DESKTOP_MODE", "DESKTOP_ORIGIN", "DESKTOP_SYNC_URL", "PORT",
                                                    "DATABASE_URL", "IMPORTS_DIR", "FILES_DIR", "JWT_SECRET",
                                                    "COOKIE_SECRET", "APP_ENCRYPTION_SECRET", "FRONTEND_URL",
                                                    "PUBLIC_FRONTEND_URL", "BACKEND_BASE_URL", "BASE_URL"}));
    // The origin carries the frontend's port, while PORT and BASE_URL carry the backend's own.
    EXPECT_EQ(value(env, "DESKTOP_ORIGIN"), "http://127.0.0.1:47831");
    EXPECT_EQ(value(env, "PORT"), "47832");
    EXPECT_EQ(value(env, "BASE_URL"), "http://127.0.0.1:47832");
    EXPECT_EQ(value(env, "JWT_SECRET"), "jwt");
    EXPECT_EQ(value(env, "IMPORTS_DIR"), (tmp.path() / "data" / "imports").string());
    // The database password reaches the backend only inside DATABASE_URL.
    for (const auto& [k, v] : env) {
        // Searches inside each value rather than comparing whole values, so the secret is also
        // caught as part of a longer text.
        if (k != "DATABASE_URL") {
            EXPECT_EQ(v.find("pgpass"), std::string::npos) << k;
        }
    }
}

TEST(Commands, FrontendEnvironmentAndTheBuiltCommands) {
    TempDir tmp;
    auto c = context_in(tmp.path());
    auto fe = frontend_built(c);
    EXPECT_EQ(fe.name, "frontend");
    EXPECT_EQ(fe.arguments, std::vector<std::string>{(c.layout.frontend_build / "server.js").string()});
    EXPECT_EQ(fe.working_directory, c.layout.frontend_build);
    EXPECT_EQ(fe.port, 47831);
    EXPECT_EQ(names(fe.environment),
              (std::vector<std::string>{"NEXT_PUBLIC_DESKTOP", "NEXT_PUBLIC_BACKEND_ENDPOINT", "NEXT_PUBLIC_WS_ENDPOINT",
                                        "NEXTAUTH_URL", "NEXTAUTH_SECRET", "NODE_ENV", "PORT", "HOSTNAME",
                                        "NODE_COMPILE_CACHE", "NODE_OPTIONS"}));
    // The socket endpoint points at the backend's port, one above the frontend's own PORT below.
    EXPECT_EQ(value(fe.environment, "NEXT_PUBLIC_WS_ENDPOINT"), "ws://127.0.0.1:47832");
    EXPECT_EQ(value(fe.environment, "PORT"), "47831");
    EXPECT_EQ(value(fe.environment, "HOSTNAME"), "127.0.0.1");

    auto be = backend_built(c, "url");
    ASSERT_TRUE(be.has_value()) << be.error();
    EXPECT_EQ(be->arguments, std::vector<std::string>{(c.layout.backend_build / "app.mjs").string()});
    EXPECT_EQ(be->working_directory, c.layout.runtime_dir);
    EXPECT_EQ(value(be->environment, "NODE_ENV"), "production");
    // The runtime folder is the backend's working directory, so it has to exist before a process
    // can be started in it. The imports folder is only passed on by name and is not created here.
    EXPECT_TRUE(fs::is_directory(c.layout.runtime_dir));
    EXPECT_TRUE(fs::is_directory(c.layout.files_dir));
    EXPECT_FALSE(fs::exists(c.layout.imports_dir));
}

// Both built programs share one compile cache in the runtime folder; the user's own Node.js options stay first.
TEST(Commands, TheBuiltCommandsKeepACompileCacheAndTheUsersNodeOptions) {
    TempDir tmp;
    auto c = context_in(tmp.path());
    const std::string folder = (c.layout.runtime_dir / "node-compile-cache").string();
    for (const char* inherited : {"", "--max-old-space-size=512"}) {
        ScopedEnv v("NODE_OPTIONS", inherited);
        auto be = backend_built(c, "url");
        ASSERT_TRUE(be.has_value()) << be.error();
        auto fe = frontend_built(c);
        for (const Environment* env : {&be->environment, &fe.environment}) {
            EXPECT_EQ(value(*env, "NODE_COMPILE_CACHE"), folder);
            std::string options = value(*env, "NODE_OPTIONS");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. With nothing inherited the options begin with "--import=data:"; otherwise the
            // inherited option and one space come first.
            EXPECT_EQ(options.rfind(std::string(inherited) + (*inherited ? " " : "") + "--import=data:", 0), 0u)
                << options;
            // Node.js splits its options at spaces: the preload must be one.
            EXPECT_EQ(options.find(' ', std::string(inherited).size() + 1), std::string::npos) << options;
        }
    }
    // The cache belongs to the built programs; the frontend run from source is given none.
    EXPECT_EQ(value(frontend_from_source(c).environment, "NODE_COMPILE_CACHE"), "<absent>");
}

TEST(Commands, SourceCommands) {
    TempDir tmp;
    auto c = context_in(tmp.path());
    auto be = backend_from_source(c, "url");
    ASSERT_TRUE(be.has_value());
    const fs::path src = c.layout.backend_source;
    // The first argument is the script of the tsx runner; the TypeScript entry point comes last,
    // after the runner's own options.
    EXPECT_EQ(be->arguments, (std::vector<std::string>{(src / "node_modules/tsx/dist/cli.mjs").string(), "--tsconfig",
                                                       (src / "tsconfig.json").string(), (src / "app.ts").string()}));
    EXPECT_EQ(value(be->environment, "NODE_ENV"), "development");
    auto fe = frontend_from_source(c);
    EXPECT_EQ(fe.arguments,
              (std::vector<std::string>{(c.layout.frontend_source / "node_modules/next/dist/bin/next").string(), "dev",
                                        "--port", "47831", "--hostname", "127.0.0.1"}));
    EXPECT_EQ(fe.working_directory, c.layout.frontend_source);
    // No mode is passed because "next dev" chooses development by itself.
    EXPECT_EQ(value(fe.environment, "NODE_ENV"), "<absent>");
}

TEST(Commands, BackendBuildersFailWithTheSystemTextWhenAFolderCannotBeMade) {
    TempDir tmp;
    auto c = context_in(tmp.path());
    // With a regular file in the place of a parent folder, creating anything below it fails with
    // ENOTDIR, even for root, which a folder without write permission would not ensure.
    test::write_file(tmp.path() / "data", "a file where the data folder should be");
    auto be = backend_built(c, "url");
    ASSERT_FALSE(be.has_value());
    EXPECT_EQ(be.error(), "Not a directory");
    EXPECT_EQ(backend_from_source(c, "url").error(), "Not a directory");
}

TEST(Commands, PdfRendererFromTheVariableOrTheResourceFolder) {
    TempDir tmp;
    {
        ScopedEnv v("WKHTMLTOPDF_PATH", "");
        // The resource folder holds no renderer yet, so an empty variable leads to no result, and
        // neither service gets the variable at all.
        EXPECT_EQ(resolve_pdf_renderer(tmp.path()), std::nullopt);
        auto c = context_in(tmp.path());
        c.pdf_renderer = resolve_pdf_renderer(tmp.path());
        EXPECT_EQ(value(backend_environment(c, "u"), "WKHTMLTOPDF_PATH"), "<absent>");
        EXPECT_EQ(value(frontend_environment(c), "WKHTMLTOPDF_PATH"), "<absent>");
    }
    {
        // A path from the variable is passed on as it stands, without a check that the file
        // exists.
        ScopedEnv v("WKHTMLTOPDF_PATH", "/no/such/wkhtmltopdf");
        auto c = context_in(tmp.path());
        c.pdf_renderer = resolve_pdf_renderer(tmp.path());
        EXPECT_EQ(value(backend_environment(c, "u"), "WKHTMLTOPDF_PATH"), "/no/such/wkhtmltopdf");
        EXPECT_EQ(value(frontend_environment(c), "WKHTMLTOPDF_PATH"), "/no/such/wkhtmltopdf");
    }
    ScopedEnv v("WKHTMLTOPDF_PATH", std::nullopt);
    test::write_file(tmp.path() / "wkhtmltopdf" / "wkhtmltopdf", "");
    EXPECT_EQ(resolve_pdf_renderer(tmp.path()), tmp.path() / "wkhtmltopdf" / "wkhtmltopdf");
}

TEST(Commands, PathsThatAreNotUtf8ReachTheChildAsRepairedText) {
    TempDir tmp;
    // The byte E9 followed by a slash is not valid UTF-8. In the child's variable it becomes the
    // replacement character U+FFFD, the three bytes EF BF BD, while the rest of the path stays the
    // same.
    auto c = context_in(tmp.path() / "caf\xe9");
    auto env = backend_environment(c, "u");
    EXPECT_EQ(value(env, "FILES_DIR"), (tmp.path() / "caf\xEF\xBF\xBD" / "data" / "files").string());
}

}  // namespace
}  // namespace orvessa
