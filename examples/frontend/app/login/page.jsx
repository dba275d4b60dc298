import { connection } from "next/server";
import { runtimeEnv } from "../runtime-env";
import LoginForm from "./login-form";

export const metadata = {
  title: "Sign in · Varnholt Orvessa",
};

export default async function LoginPage() {
  // Render on every request, so the endpoint comes from this process's environment.
  await connection();
  const backendEndpoint = runtimeEnv("NEXT_PUBLIC_BACKEND_ENDPOINT").replace(/\/+$/, "");
  const desktop = runtimeEnv("NEXT_PUBLIC_DESKTOP") === "1";

  return (
    <main className="page">
      <section className="card">
        <header className="brand">
          <img src="/orvessa-mark.svg" alt="" width={40} height={40} />
          <div>
            <h1>Varnholt Orvessa</h1>
            <p className="muted">{desktop ? "Desktop edition" : "Sign in to continue"}</p>
          </div>
        </header>
        <LoginForm backendEndpoint={backendEndpoint} />
        {backendEndpoint !== "" && (
          <p className="muted small">
            Service status: <a href={`${backendEndpoint}/health`}>{backendEndpoint}/health</a>
          </p>
        )}
      </section>
    </main>
  );
}
