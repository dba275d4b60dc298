// Development database helper, run from the source checkout:
//   tsx scripts/dev-db.ts seed
// "seed" fills a demo tenant and two users. It can run any number of times.
// Logins stay disabled unless DEMO_USER_PASSWORD is set in the environment:
// a password written into the source would work on every installation.
import { inTransaction, createPool } from "../src/db.js";
import { hashPassword } from "../src/password.js";

const DEMO_TENANT_ID = "7b0d4c1e-5a63-4f0e-9a57-3f1f0e6d2c01";
const DEMO_USERS = [
  { email: "demo@example.com", displayName: "Demo User" },
  { email: "admin@example.com", displayName: "Demo Administrator" },
];

async function seed(databaseUrl: string): Promise<void> {
  const password = process.env.DEMO_USER_PASSWORD ?? "";
  const passwordHash = password === "" ? null : await hashPassword(password);
  const pool = createPool(databaseUrl, 1);
  try {
    await inTransaction(pool, async (client) => {
      await client.query(
        `INSERT INTO "tenants" ("id", "name") VALUES ($1, $2)
         ON CONFLICT ("id") DO NOTHING`,
        [DEMO_TENANT_ID, "Demo"],
      );
      for (const user of DEMO_USERS) {
        // A run without a password keeps whatever hash an earlier run stored.
        await client.query(
          `INSERT INTO "users" ("tenant_id", "email", "display_name", "password_hash")
           VALUES ($1, $2, $3, $4)
           ON CONFLICT ("email") DO UPDATE
             SET "password_hash" = COALESCE(EXCLUDED."password_hash", "users"."password_hash")`,
          [DEMO_TENANT_ID, user.email, user.displayName, passwordHash],
        );
      }
    });
    const counts = await pool.query<{ tenants: number; users: number }>(
      `SELECT (SELECT count(*) FROM "tenants")::int AS "tenants", (SELECT count(*) FROM "users")::int AS "users"`,
    );
    const { tenants, users } = counts.rows[0];
    console.log(`seed: demo tenant and ${DEMO_USERS.length} demo users present (${tenants} tenants, ${users} users in total)`);
    console.log(
      passwordHash === null
        ? "seed: DEMO_USER_PASSWORD is not set; demo logins keep their earlier password or stay disabled"
        : "seed: demo logins use the password from DEMO_USER_PASSWORD",
    );
  } finally {
    await pool.end();
  }
}

async function main(argv: string[]): Promise<number> {
  const command = argv[0];
  if (command !== "seed" || argv.length !== 1) {
    console.error("usage: dev-db.ts seed");
    return 2;
  }
  const databaseUrl = process.env.DATABASE_URL ?? "";
  if (databaseUrl === "") {
    console.error("dev-db: DATABASE_URL is not set");
    return 2;
  }
  await seed(databaseUrl);
  return 0;
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (error: unknown) => {
    console.error(`dev-db: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  },
);
