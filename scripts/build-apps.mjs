#!/usr/bin/env node
// Builds the backend and the frontend that the shell runs from its resource
// directory:
//   build/backend/   app.mjs (one bundled file), db/, commit.txt
//   build/frontend/  server.js with .next/static and public beside it, commit.txt
//
// Sources: $BACKEND_DIR and $FRONTEND_DIR when set, otherwise examples/backend
// and examples/frontend. A source folder without node_modules is installed
// first (npm ci, or npm install when it has no lockfile).
//
// Usage: node scripts/build-apps.mjs [--out DIR] [--only backend|frontend]

import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const npm = process.platform === "win32" ? "npm.cmd" : "npm";

function parseArgs(argv) {
  const options = { out: join(repoRoot, "build"), only: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--out" && i + 1 < argv.length) options.out = resolve(argv[++i]);
    else if (arg === "--only" && ["backend", "frontend"].includes(argv[i + 1])) options.only = argv[++i];
    else throw new Error(`unknown argument: ${arg}\nusage: build-apps.mjs [--out DIR] [--only backend|frontend]`);
  }
  return options;
}

function sourceDir(variable, fallback) {
  const value = process.env[variable];
  const dir = value ? resolve(value) : join(repoRoot, fallback);
  if (!existsSync(join(dir, "package.json"))) throw new Error(`${variable === "BACKEND_DIR" ? "backend" : "frontend"} source not found: ${dir} has no package.json`);
  return dir;
}

function run(command, args, options) {
  const result = spawnSync(command, args, { stdio: "inherit", ...options });
  if (result.error) throw new Error(`${command} could not be started: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`${command} ${args.join(" ")} failed (exit ${result.status ?? result.signal})`);
}

function seconds(since) {
  return `${((performance.now() - since) / 1000).toFixed(1)} s`;
}

function ensureInstalled(dir) {
  if (existsSync(join(dir, "node_modules"))) return;
  const lockfile = existsSync(join(dir, "package-lock.json"));
  const args = lockfile ? ["ci"] : ["install"];
  // Optional dependencies carry the native compilers (SWC, esbuild).
  args.push("--include=optional", "--no-audit", "--no-fund");
  console.log(`build-apps: ${dir}: npm ${args.join(" ")}`);
  const started = performance.now();
  run(npm, args, { cwd: dir });
  console.log(`build-apps: installed in ${seconds(started)}`);
}

// Short hash of the commit the sources come from; "dev" outside a checkout.
function commitId(dir) {
  const head = spawnSync("git", ["-C", dir, "rev-parse", "--short", "HEAD"], { encoding: "utf8" });
  const hash = head.status === 0 ? head.stdout.trim() : "";
  if (hash === "") return "dev";
  const status = spawnSync("git", ["-C", dir, "status", "--porcelain", "--", "."], { encoding: "utf8" });
  return status.status === 0 && status.stdout.trim() !== "" ? `${hash}-dirty` : hash;
}

// Builds into a fresh folder beside the target and swaps it in at the end, so
// a failed build leaves the previous output untouched.
async function replaceDir(target, fill) {
  mkdirSync(dirname(target), { recursive: true });
  const staging = `${target}.building-${process.pid}`;
  rmSync(staging, { recursive: true, force: true });
  mkdirSync(staging, { recursive: true });
  try {
    await fill(staging);
  } catch (error) {
    rmSync(staging, { recursive: true, force: true });
    throw error;
  }
  rmSync(target, { recursive: true, force: true });
  renameSync(staging, target);
}

function isDir(path) {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

// The shell refuses a db folder that lacks any of these, so fail here first.
function checkDbFolder(db) {
  for (const name of ["baseline.sql", "audit_setup.sql", "purge_tenant_function.sql"]) {
    if (!existsSync(join(db, name))) throw new Error(`${join(db, name)} is missing`);
  }
  const migrations = join(db, "migrations");
  if (!isDir(migrations)) throw new Error(`${migrations} is missing`);
  const names = readdirSync(migrations, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
  for (const name of names) {
    if (!existsSync(join(migrations, name, "migration.sql"))) throw new Error(`migration ${name} has no migration.sql`);
  }
  return names.length;
}

// The source checkout's schema sync runs the copies under prisma/; a copy that
// drifted from db/ would give development and installed databases different setups.
function warnOnDrift(backendDir) {
  const pairs = [
    ["db/audit_setup.sql", "prisma/migrations/audit_setup.sql"],
    ["db/sync_setup.sql", "prisma/sync_setup.sql"],
  ];
  for (const [built, source] of pairs) {
    const a = join(backendDir, built);
    const b = join(backendDir, source);
    if (existsSync(a) && existsSync(b) && !readFileSync(a).equals(readFileSync(b))) {
      console.warn(`build-apps: warning: ${source} differs from ${built}`);
    }
  }
}

async function buildBackend(dir, outRoot) {
  const started = performance.now();
  console.log(`build-apps: backend from ${dir}`);
  ensureInstalled(dir);
  const entry = ["app.ts", "app.mts", "app.js", "app.mjs"].map((name) => join(dir, name)).find((path) => existsSync(path));
  if (!entry) throw new Error(`${dir} has no app.ts`);
  const db = join(dir, "db");
  const migrationCount = checkDbFolder(db);
  warnOnDrift(dir);

  const requireFromBackend = createRequire(join(dir, "package.json"));
  let esbuildPath;
  try {
    esbuildPath = requireFromBackend.resolve("esbuild");
  } catch {
    esbuildPath = createRequire(join(repoRoot, "examples", "backend", "package.json")).resolve("esbuild");
  }
  const esbuild = await import(pathToFileURL(esbuildPath).href);
  const build = esbuild.build ?? esbuild.default.build;

  const target = join(outRoot, "backend");
  let bundleSize = 0;
  await replaceDir(target, async (staging) => {
    const tsconfig = join(dir, "tsconfig.json");
    await build({
      entryPoints: [entry],
      outfile: join(staging, "app.mjs"),
      bundle: true,
      platform: "node",
      format: "esm",
      target: "node20",
      absWorkingDir: dir,
      tsconfig: existsSync(tsconfig) ? tsconfig : undefined,
      // CommonJS packages in the bundle (pg) call require(); an ES module has none.
      banner: {
        js: "import { createRequire as __createRequire } from 'node:module';\nconst require = __createRequire(import.meta.url);",
      },
      // pg loads its native binding only when asked for it.
      external: ["pg-native"],
      legalComments: "none",
      logLevel: "warning",
    });
    cpSync(db, join(staging, "db"), { recursive: true });
    writeFileSync(join(staging, "commit.txt"), `${commitId(dir)}\n`);
    bundleSize = statSync(join(staging, "app.mjs")).size;
  });
  console.log(`build-apps: backend -> ${target} (app.mjs ${(bundleSize / 1024).toFixed(0)} KiB, ${migrationCount} migrations) in ${seconds(started)}`);
}

async function buildFrontend(dir, outRoot) {
  const started = performance.now();
  console.log(`build-apps: frontend from ${dir}`);
  ensureInstalled(dir);
  const nextBin = join(dir, "node_modules", "next", "dist", "bin", "next");
  if (!existsSync(nextBin)) throw new Error(`${nextBin} is missing`);

  // The Next.js command line keeps a settings store in ./cache of its working
  // directory when it believes it runs in a container; run it from a scratch
  // folder so that nothing lands in the source tree.
  const scratch = mkdtempSync(join(tmpdir(), "orvessa-next-"));
  try {
    run(process.execPath, [nextBin, "build", dir], {
      cwd: scratch,
      env: { ...process.env, NEXT_TELEMETRY_DISABLED: "1", NODE_ENV: "production" },
    });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }

  const next = join(dir, ".next");
  const standalone = join(next, "standalone");
  if (!existsSync(join(standalone, "server.js"))) {
    throw new Error(`${standalone} has no server.js: the frontend must be built with output "standalone"`);
  }
  const target = join(outRoot, "frontend");
  await replaceDir(target, (staging) => {
    cpSync(standalone, staging, { recursive: true, verbatimSymlinks: true });
    cpSync(join(next, "static"), join(staging, ".next", "static"), { recursive: true });
    if (existsSync(join(dir, "public"))) cpSync(join(dir, "public"), join(staging, "public"), { recursive: true });
    writeFileSync(join(staging, "commit.txt"), `${commitId(dir)}\n`);
  });
  console.log(`build-apps: frontend -> ${target} in ${seconds(started)}`);
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const started = performance.now();
  if (options.only !== "frontend") await buildBackend(sourceDir("BACKEND_DIR", "examples/backend"), options.out);
  if (options.only !== "backend") await buildFrontend(sourceDir("FRONTEND_DIR", "examples/frontend"), options.out);
  console.log(`build-apps: done in ${seconds(started)}`);
}

main().catch((error) => {
  console.error(`build-apps: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
});
