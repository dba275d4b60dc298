import { NextResponse } from "next/server";

// One line on standard output for every request the server receives. The
// desktop shell copies it into its log; the query string stays out of it.
export function proxy(request) {
  console.log(`${request.method} ${request.nextUrl.pathname}`);
  return NextResponse.next();
}
