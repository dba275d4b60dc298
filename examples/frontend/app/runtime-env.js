// Next.js replaces `process.env.NEXT_PUBLIC_…` with the value seen at build
// time. The desktop shell decides the ports only when it starts, so these values
// are read by name from the running server's environment instead.
export function runtimeEnv(name) {
  const value = process.env[name];
  return typeof value === "string" ? value.trim() : "";
}
