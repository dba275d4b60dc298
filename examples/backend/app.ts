// Orvessa example backend: a small JSON API over PostgreSQL that the desktop
// shell starts with PORT, DATABASE_URL and the frontend's origin in its environment.
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { login, logout, sessionUser } from "./src/auth.js";
import { loadConfig } from "./src/config.js";
import { createPool, type Pool } from "./src/db.js";
import { applyCors, bearerToken, HttpError, logRequest, readJson, requestPath, sendJson } from "./src/http.js";

function configOrExit() {
  try {
    return loadConfig();
  } catch (error) {
    console.error(`orvessa backend cannot start: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  }
}

const config = configOrExit();
const pool = createPool(config.databaseUrl);
const startedAt = Date.now();

async function health(db: Pool) {
  try {
    const result = await db.query<{ ok: number; users: number; tenants: number }>(
      `SELECT 1 AS "ok",
              (SELECT count(*) FROM "users")::int AS "users",
              (SELECT count(*) FROM "tenants")::int AS "tenants"`,
    );
    const row = result.rows[0];
    return {
      status: 200,
      body: {
        status: "ok",
        commit: config.commit,
        uptimeSeconds: Math.round((Date.now() - startedAt) / 1000),
        database: { ok: row.ok === 1, users: row.users, tenants: row.tenants },
      },
    };
  } catch (error) {
    return {
      status: 503,
      body: {
        status: "degraded",
        commit: config.commit,
        database: { ok: false, error: error instanceof Error ? error.message : String(error) },
      },
    };
  }
}

async function route(req: IncomingMessage, res: ServerResponse): Promise<void> {
  const path = requestPath(req);
  const method = req.method ?? "GET";

  if (method === "OPTIONS") {
    res.writeHead(204);
    res.end();
    return;
  }
  if (path === "/health" && method === "GET") {
    const { status, body } = await health(pool);
    sendJson(res, status, body);
    return;
  }
  if (path === "/auth/login" && method === "POST") {
    sendJson(res, 200, await login(pool, await readJson(req)));
    return;
  }
  if (path === "/auth/session" && method === "GET") {
    const token = bearerToken(req);
    if (token === null) throw new HttpError(401, "Sign in first.");
    sendJson(res, 200, { user: await sessionUser(pool, token) });
    return;
  }
  if (path === "/auth/logout" && method === "POST") {
    const token = bearerToken(req);
    if (token !== null) await logout(pool, token);
    res.writeHead(204);
    res.end();
    return;
  }
  if (path === "/health" || path.startsWith("/auth/")) throw new HttpError(405, "Method not allowed.");
  throw new HttpError(404, "Not found.");
}

const server = createServer((req, res) => {
  let failure: string | undefined;
  logRequest(req, res, process.hrtime.bigint(), () => failure);
  applyCors(req, res, config.allowedOrigins);
  route(req, res).catch((error: unknown) => {
    if (error instanceof HttpError) {
      if (!res.headersSent) sendJson(res, error.status, { error: error.message });
      return;
    }
    failure = `error=${JSON.stringify(error instanceof Error ? error.message : String(error))}`;
    if (!res.headersSent) sendJson(res, 500, { error: "The server could not complete the request." });
    else res.destroy();
  });
});

server.keepAliveTimeout = 5_000;
server.listen(config.port, "127.0.0.1", () => {
  console.log(`orvessa backend ${config.commit} listening on http://127.0.0.1:${config.port}`);
});

let closing = false;
function shutdown(signal: string): void {
  if (closing) return;
  closing = true;
  console.log(`received ${signal}, closing`);
  server.close();
  server.closeIdleConnections();
  pool.end().finally(() => process.exit(0));
  setTimeout(() => process.exit(0), 3_000).unref();
}
process.on("SIGTERM", () => shutdown("SIGTERM"));
process.on("SIGINT", () => shutdown("SIGINT"));
