import type { IncomingMessage, ServerResponse } from "node:http";

export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const MAX_BODY_BYTES = 16 * 1024;

export async function readJson(req: IncomingMessage): Promise<unknown> {
  const type = req.headers["content-type"] ?? "";
  if (!/^application\/json\b/i.test(type)) throw new HttpError(415, "Send the request body as application/json.");
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, "The request body is too large.");
    chunks.push(chunk as Buffer);
  }
  try {
    return JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {
    throw new HttpError(400, "The request body is not valid JSON.");
  }
}

export function sendJson(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
  });
  res.end(text);
}

// Echo the Origin back only when it is one of the configured frontend origins;
// anything else gets no CORS headers and the browser blocks the call.
export function applyCors(req: IncomingMessage, res: ServerResponse, allowed: Set<string>): void {
  res.setHeader("Vary", "Origin");
  const origin = req.headers.origin;
  if (origin === undefined || !allowed.has(origin)) return;
  res.setHeader("Access-Control-Allow-Origin", origin);
  res.setHeader("Access-Control-Allow-Credentials", "true");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.setHeader("Access-Control-Max-Age", "600");
}

export function requestPath(req: IncomingMessage): string {
  try {
    return new URL(req.url ?? "/", "http://127.0.0.1").pathname;
  } catch {
    return "/";
  }
}

export function bearerToken(req: IncomingMessage): string | null {
  const match = /^Bearer\s+([A-Za-z0-9_-]{20,200})$/.exec(req.headers.authorization ?? "");
  return match ? match[1] : null;
}

// One line per finished (or aborted) request. The path is logged without its
// query string so that nothing a client put in a URL ends up in the log.
export function logRequest(req: IncomingMessage, res: ServerResponse, startedAt: bigint, note?: () => string | undefined): void {
  let done = false;
  const write = (aborted: boolean) => {
    if (done) return;
    done = true;
    const ms = Number(process.hrtime.bigint() - startedAt) / 1e6;
    const status = aborted && !res.writableFinished ? "aborted" : String(res.statusCode);
    const extra = note?.();
    process.stdout.write(`${req.method} ${requestPath(req)} ${status} ${ms.toFixed(1)}ms${extra ? ` ${extra}` : ""}\n`);
  };
  res.once("finish", () => write(false));
  res.once("close", () => write(true));
}
