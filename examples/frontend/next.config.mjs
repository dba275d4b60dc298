import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

/** @type {import('next').NextConfig} */
const nextConfig = {
  // The desktop build runs .next/standalone/server.js with plain node.
  output: "standalone",
  // This folder is the whole app: do not let a lockfile further up turn the
  // standalone output into a nested tree.
  outputFileTracingRoot: here,
  turbopack: { root: here },
  poweredByHeader: false,
  reactStrictMode: true,
  // Keep `next dev` from writing instruction files into the source folder.
  agentRules: false,
  experimental: {
    agentUpgrade: false,
    agentFeedback: false,
  },
};

export default nextConfig;
