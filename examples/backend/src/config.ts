import { readFileSync } from "node:fs";

export interface Config {
  port: number;
  databaseUrl: string;
  allowedOrigins: Set<string>;
  commit: string;
}

function parsePort(raw: string | undefined): number {
  if (raw === undefined || raw === "") return 47832;
  const port = Number(raw);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new Error(`PORT must be a TCP port number, got "${raw}"`);
  }
  return port;
}

// The build writes commit.txt beside app.mjs; a source checkout has none.
function readCommit(): string {
  try {
    const text = readFileSync(new URL("./commit.txt", import.meta.url), "utf8").trim();
    return text === "" ? "dev" : text;
  } catch {
    return "dev";
  }
}

export function loadConfig(env: NodeJS.ProcessEnv = process.env): Config {
  const databaseUrl = env.DATABASE_URL ?? "";
  if (databaseUrl === "") throw new Error("DATABASE_URL is not set");

  // Only the frontend's own origin may call the API from a browser.
  const allowedOrigins = new Set<string>();
  for (const name of ["DESKTOP_ORIGIN", "FRONTEND_URL", "PUBLIC_FRONTEND_URL"]) {
    const value = env[name]?.trim().replace(/\/+$/, "");
    if (value) allowedOrigins.add(value);
  }

  return { port: parsePort(env.PORT), databaseUrl, allowedOrigins, commit: readCommit() };
}
