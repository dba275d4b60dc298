import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The desktop shell starts `next dev` without this; the app never reports usage.
process.env.NEXT_TELEMETRY_DISABLED ??= "1";

/** @type {import('next').NextConfig} */
const nextConfig = {
  // The desktop build runs .next/standalone/server.js with plain node.
  output: "standalone",
  // This folder is the whole app: do not let a lockfile further up turn the
  // standalone output into a nested tree.
  outputFileTracingRoot: here,
  turbopack: { root: here },
  poweredByHeader: false,
  // proxy.js prints the one request line; the dev server would add its own.
  logging: { incomingRequests: false },
  reactStrictMode: true,
  // Keep `next dev` from writing instruction files into the source folder.
  agentRules: false,
  experimental: {
    agentUpgrade: false,
    agentFeedback: false,
  },
};

export default nextConfig;
