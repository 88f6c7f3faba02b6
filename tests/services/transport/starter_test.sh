#!/usr/bin/env bash
# The scripts/run starter of the local backend: it takes the media server's
# URL and key from sfu.env, prints the client's environment and READY=1, and
# serves tokens signed with that key until it is stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runtime=$(mktemp -d)
starter_pid=
cleanup() {
  if [ -n "$starter_pid" ]; then kill "$starter_pid" 2>/dev/null || true; wait "$starter_pid" 2>/dev/null || true; fi
  rm -rf "$runtime"
}
trap cleanup EXIT

secret=starter-test-secret-0123456789abcdef
printf 'TAVIX_LIVEKIT_URL=ws://127.0.0.1:7999\nTAVIX_LIVEKIT_API_KEY=APIstarter\nTAVIX_LIVEKIT_API_SECRET=%s\nREADY=1\n' "$secret" >"$runtime/sfu.env"
"$root/scripts/local-servers.d/backend" "$runtime" >"$runtime/backend.env" &
starter_pid=$!
for _ in $(seq 1 150); do grep -q '^READY=1' "$runtime/backend.env" 2>/dev/null && break; sleep 0.1; done
grep -q '^READY=1' "$runtime/backend.env" || { echo "starter printed no READY=1"; cat "$runtime/backend.log" || true; exit 1; }

# Only KEY=VALUE lines: scripts/run exports each of them.
if grep -v -E '^[A-Z_]+=' "$runtime/backend.env"; then echo "stray output above"; exit 1; fi
url=$(sed -n 's/^TAVIX_BACKEND_URL=//p' "$runtime/backend.env")
case "$url" in http://127.0.0.1:*) ;; *) echo "unexpected URL: $url"; exit 1 ;; esac

cd "$root/tests/servers/backend"
URL="$url" SECRET="$secret" node --input-type=module -e '
  import { jwtVerify } from "jose";
  const res = await fetch(`${process.env.URL}/api/token`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ room: "room-8535e993a1b76ed8a9ee59b265f53dfc", identity: "starter", displayName: "S" }),
  });
  if (res.status !== 200) throw new Error(`status ${res.status}`);
  const body = await res.json();
  if (body.url !== "ws://127.0.0.1:7999") throw new Error(`url ${body.url}`);
  const { payload } = await jwtVerify(body.token, new TextEncoder().encode(process.env.SECRET));
  if (payload.iss !== "APIstarter" || payload.video.room !== body.room) throw new Error("claims");
  const ctl = await fetch(`${process.env.URL}/__control/requests`);
  if (ctl.status !== 404) throw new Error("control API must be off for scripts/run");
'
if grep -q "$secret" "$runtime/backend.log" 2>/dev/null; then echo "secret in the log"; exit 1; fi
echo "1 passed, 0 failed"
