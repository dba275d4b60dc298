import { createHash, randomBytes } from "node:crypto";
import type { Pool } from "./db.js";
import { inTransaction } from "./db.js";
import { HttpError } from "./http.js";
import { verifyPassword } from "./password.js";

const SESSION_HOURS = 12;

export interface SessionUser {
  id: string;
  email: string;
  displayName: string;
  tenantId: string;
}

export interface LoginResult {
  token: string;
  expiresAt: string;
  user: SessionUser;
}

function tokenHash(token: string): string {
  return createHash("sha256").update(token).digest("hex");
}

function credentials(body: unknown): { email: string; password: string } {
  const record = (typeof body === "object" && body !== null ? body : {}) as Record<string, unknown>;
  const email = typeof record.email === "string" ? record.email.trim().toLowerCase() : "";
  const password = typeof record.password === "string" ? record.password : "";
  if (email === "" || password === "" || email.length > 320 || password.length > 1024) {
    throw new HttpError(400, "Enter an email address and a password.");
  }
  return { email, password };
}

export async function login(pool: Pool, body: unknown): Promise<LoginResult> {
  const { email, password } = credentials(body);
  const found = await pool.query<{
    id: string;
    tenant_id: string;
    email: string;
    display_name: string;
    password_hash: string | null;
    is_active: boolean;
  }>(
    `SELECT "id", "tenant_id", "email", "display_name", "password_hash", "is_active"
       FROM "users" WHERE "email" = $1`,
    [email],
  );
  const row = found.rows[0];
  const matches = await verifyPassword(password, row?.password_hash ?? null);
  if (!row || !matches || !row.is_active) throw new HttpError(401, "The email address or password is not correct.");

  const token = randomBytes(32).toString("base64url");
  const expiresAt = await inTransaction(pool, async (client) => {
    const session = await client.query<{ expires_at: Date }>(
      `INSERT INTO "sessions" ("user_id", "token_hash", "expires_at")
       VALUES ($1, $2, now() + make_interval(hours => $3))
       RETURNING "expires_at"`,
      [row.id, tokenHash(token), SESSION_HOURS],
    );
    await client.query(`UPDATE "users" SET "last_login_at" = now() WHERE "id" = $1`, [row.id]);
    return session.rows[0].expires_at;
  });

  return {
    token,
    expiresAt: expiresAt.toISOString(),
    user: { id: row.id, email: row.email, displayName: row.display_name, tenantId: row.tenant_id },
  };
}

export async function sessionUser(pool: Pool, token: string): Promise<SessionUser> {
  const found = await pool.query<{ id: string; email: string; display_name: string; tenant_id: string }>(
    `SELECT u."id", u."email", u."display_name", u."tenant_id"
       FROM "sessions" s JOIN "users" u ON u."id" = s."user_id"
      WHERE s."token_hash" = $1 AND s."expires_at" > now() AND u."is_active"`,
    [tokenHash(token)],
  );
  const row = found.rows[0];
  if (!row) throw new HttpError(401, "The session has ended. Sign in again.");
  return { id: row.id, email: row.email, displayName: row.display_name, tenantId: row.tenant_id };
}

export async function logout(pool: Pool, token: string): Promise<void> {
  await pool.query(`DELETE FROM "sessions" WHERE "token_hash" = $1`, [tokenHash(token)]);
}
