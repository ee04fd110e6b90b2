#!/usr/bin/env bash
# The Agent runtime as a Windows process under Wine: `agent run` against a
# stand-in control plane on loopback (attach, heartbeats, empty task polls,
# the stop report), `agent status` while it runs and `agent stop` ending it
# through the state directory. Checks what the control plane heard: the
# platform "windows-amd64", the user's root IDs, and the stop. The granted
# folder's name is not ASCII, which Windows' ANSI arguments cannot carry.
#
# Usage: scripts/windows-agent-check.sh [program]  (default scripts/wine-edge.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-scripts/wine-edge.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnoval-agent-check.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "agent check failed: $1" >&2
  for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

# The stand-in control plane: records every request body, one JSON line
# each, and answers as the service would for an Agent with no work.
cat >"$work/control.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
log = open(sys.argv[1], "a")
class H(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        log.write(json.dumps({"path": self.path, "body": json.loads(body or b"{}")}) + "\n")
        log.flush()
        if self.path == "/edge/agents/attach":
            answer = {"node": {"node_id": "node-1", "display_name": "win-agent"},
                      "session": {"session_id": "session-1", "started_at": "2026-12-17T00:00:00Z"}}
        elif self.path.endswith("/poll"):
            answer = {"tasks": []}
        else:
            answer = {}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
/usr/bin/python3 "$work/control.py" "$work/requests.jsonl" >"$work/port" 2>"$work/control.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
[[ -n $port ]] || fail "stand-in control plane did not start"

mkdir -p "$work/state" "$work/plätze"
echo "agent-token-0123456789" >"$work/token"
"$bin" agent run --url "http://127.0.0.1:$port" --token-file "$work/token" \
  --state-dir "$work/state" --name win-agent --heartbeat-interval 1s \
  --ignore-environment-proxy --root "plates=$work/plätze" \
  >"$work/run.log" 2>&1 &
run_pid=$!
pids+=("$run_pid")

# Online once runtime.json says so (the Agent writes it after attaching).
online=""
for _ in $(seq 300); do
  if status=$("$bin" agent status --state-dir "$work/state" 2>/dev/null) &&
    grep -q '"status": *"online"' <<<"$status"; then
    online=yes
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || fail "agent run exited early"
  sleep 0.2
done
[[ -n $online ]] || fail "agent status never said online"
echo "agent status: online"
# A heartbeat and a task poll before the stop, so the check sees the loop run.
for _ in $(seq 300); do
  grep -q '/heartbeat' "$work/requests.jsonl" && grep -q '/poll' "$work/requests.jsonl" && break
  sleep 0.1
done

"$bin" agent stop --state-dir "$work/state" --wait 30s >"$work/stop.log" 2>&1 ||
  fail "agent stop failed"
wait "$run_pid" || fail "agent run exited with $?"
pids=("${pids[@]/$run_pid}")
"$bin" agent status --state-dir "$work/state" | grep -q '"status": *"offline"' ||
  fail "agent status does not say offline after the stop"
echo "agent stop: offline, agent run exited 0"
/usr/bin/python3 - "$work/state/roots.json" <<'PY' || fail "the granted folder was stored wrongly"
import json, sys
path = json.load(open(sys.argv[1], encoding="utf-8"))["roots"]["plates"]
assert path.endswith("\\plätze"), path
print(f"root plates stored as {path}")
PY

/usr/bin/python3 - "$work/requests.jsonl" <<'PY' || fail "the control plane heard the wrong things"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
paths = [r["path"] for r in reqs]
attach = next(r["body"] for r in reqs if r["path"] == "/edge/agents/attach")
assert attach["platform"] == "windows-amd64", attach["platform"]
assert attach["root_ids"] == ["plates"], attach["root_ids"]
assert "/edge/agents/node-1/heartbeat" in paths, paths
assert any(p.endswith("/poll") for p in paths), paths
stop = next(r["body"] for r in reqs if r["path"] == "/edge/agents/node-1/stop")
assert stop["reason"] == "agent_process_stopped", stop
print(f"control plane heard: attach (platform {attach['platform']}), "
      f"{paths.count('/edge/agents/node-1/heartbeat')} heartbeat(s), task polls, stop")
PY
# Without --state-dir the Agent keeps its state in the roaming AppData
# folder, where no Agent ran yet.
default_status=$(env -u TARNOVAL_AGENT_STATE_DIR "$bin" agent status 2>&1) && fail "agent status found a state"
grep -qF 'AppData\Roaming\Tarnoval\agent\runtime.json: no such file or directory' \
  <<<"$default_status" || fail "default state directory: $default_status"
echo "default state directory: ${default_status#*open }"

echo "agent check passed"
