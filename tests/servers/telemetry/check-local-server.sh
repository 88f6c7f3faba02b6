#!/usr/bin/env bash
# The local default telemetry services start, print the client's
# environment, take a crash report and a usage event, record both, and stop
# when killed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runtime=$(mktemp -d)
out="$runtime/env"
"$root/scripts/local-servers.d/telemetry" "$runtime" >"$out" &
starter=$!
cleanup() { kill "$starter" 2>/dev/null || true; wait "$starter" 2>/dev/null || true; rm -rf "$runtime"; }
trap cleanup EXIT
for _ in $(seq 1 300); do grep -q '^READY=1' "$out" 2>/dev/null && break; sleep 0.1; done
grep -q '^READY=1' "$out" || { echo "no READY line"; exit 1; }
dsn=$(sed -n 's/^TAVIX_SENTRY_DSN=//p' "$out")
host=$(sed -n 's/^TAVIX_POSTHOG_HOST=//p' "$out")
key=${dsn#http://}; key=${key%%@*}
hostport=${dsn#*@}; hostport=${hostport%%/*}
[[ "$dsn" =~ ^http://[0-9a-f]{32}@127\.0\.0\.1:[0-9]+/42$ ]] || { echo "bad DSN: $dsn"; exit 1; }
printf '{"event_id":"%s"}\n{"type":"event"}\n{"message":"hello"}\n' 0123456789abcdef0123456789abcdef |
  curl -sf -H "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=$key" --data-binary @- \
    "http://$hostport/api/42/envelope/" >/dev/null
curl -sf -H 'Content-Type: application/json' -d '{"event":"meeting_joined"}' "$host/i/v0/e/" >/dev/null
grep -q '"message":"hello"' "$runtime/crash-reports.jsonl"
grep -q '"event":"meeting_joined"' "$runtime/analytics.jsonl"
kill "$starter"
wait "$starter" 2>/dev/null || true
sleep 0.3
if pgrep -f -- "--record $runtime/" >/dev/null; then echo "stand-ins still running"; exit 1; fi
echo "1 passed, 0 failed"
