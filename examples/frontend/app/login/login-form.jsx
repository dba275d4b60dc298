"use client";

import { useState } from "react";

const TOKEN_KEY = "orvessa.session";

export default function LoginForm({ backendEndpoint }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [state, setState] = useState({ kind: "idle" });

  if (backendEndpoint === "") {
    return <p className="error">The backend address is not configured (NEXT_PUBLIC_BACKEND_ENDPOINT).</p>;
  }

  async function submit(event) {
    event.preventDefault();
    setState({ kind: "busy" });
    try {
      const response = await fetch(`${backendEndpoint}/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email, password }),
      });
      const body = await response.json().catch(() => ({}));
      if (!response.ok) {
        setState({ kind: "error", message: body.error ?? `Sign-in failed (HTTP ${response.status}).` });
        return;
      }
      sessionStorage.setItem(TOKEN_KEY, body.token);
      setPassword("");
      setState({ kind: "signed-in", user: body.user });
    } catch {
      setState({ kind: "error", message: "The backend cannot be reached." });
    }
  }

  async function signOut() {
    const token = sessionStorage.getItem(TOKEN_KEY);
    sessionStorage.removeItem(TOKEN_KEY);
    setState({ kind: "idle" });
    if (token) {
      await fetch(`${backendEndpoint}/auth/logout`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}` },
      }).catch(() => {});
    }
  }

  if (state.kind === "signed-in") {
    return (
      <div className="signed-in">
        <p>
          Signed in as <strong>{state.user.displayName}</strong> ({state.user.email}).
        </p>
        <button type="button" onClick={signOut}>
          Sign out
        </button>
      </div>
    );
  }

  return (
    <form onSubmit={submit} className="form">
      <label>
        Email
        <input type="email" autoComplete="username" required value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <label>
        Password
        <input
          type="password"
          autoComplete="current-password"
          required
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      {state.kind === "error" && (
        <p className="error" role="alert">
          {state.message}
        </p>
      )}
      <button type="submit" disabled={state.kind === "busy"}>
        {state.kind === "busy" ? "Signing in…" : "Sign in"}
      </button>
    </form>
  );
}
