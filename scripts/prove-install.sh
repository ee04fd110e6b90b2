#!/usr/bin/env bash
# Proves a local installation end to end on loopback: a proof control plane
# and a Relay in proof mode, two frame sequences submitted twice through the
# Relay (the second run must be answered by idempotent reuse), then
# `proof verify` and `probe`. Everything lives in a temporary folder that is
# removed on exit; the servers are stopped on every way out.
#
# Usage: scripts/prove-install.sh [path/to/tarnoval-edge]
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-${TARNOVAL_EDGE_BIN:-build/tarnoval-edge}}
if [[ ! -x $bin ]]; then
  echo "installation proof failed: program not found at $bin (run scripts/build.sh)" >&2
  exit 1
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnoval-proof.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

current_step=""
fail() {
  local name
  for name in proof relay; do  # what a server said before it went wrong
    if [[ -s "$work/logs/$name.err" ]]; then
      echo "  $name serve said:" >&2
      sed 's/^/    /' "$work/logs/$name.err" >&2
    fi
  done
  echo "installation proof failed at step: $current_step${1:+ ($1)}" >&2
  exit 1
}

# step NAME CMD...: runs one step, keeps its output in the work folder and
# shows it, on standard error when the step fails.
step_count=0
step() {
  current_step=$1
  shift
  step_count=$((step_count + 1))
  local log="$work/logs/step-$step_count.log"
  if ! "$@" >"$log" 2>&1; then
    sed 's/^/    /' "$log" >&2
    fail
  fi
  sed 's/^/    /' "$log"
}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# start_server NAME ARGS...: starts `tarnoval-edge ARGS... --listen
# 127.0.0.1:<free port>` in the background and waits up to 10 s for its
# GET /health; sets server_port. A port taken in the meantime is retried.
start_server() {
  local name=$1 i pid
  shift
  for _ in 1 2 3; do
    server_port=$(free_port)
    "$bin" "$@" --listen "127.0.0.1:$server_port" \
      >"$work/logs/$name.out" 2>"$work/logs/$name.err" &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 100; i++)); do
      if ! kill -0 "$pid" 2>/dev/null; then
        grep -q "address already in use" "$work/logs/$name.err" && continue 2
        fail "$name exited"
      fi
      if curl -fsS --noproxy '*' -o /dev/null "http://127.0.0.1:$server_port/health" 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    fail "$name did not answer on 127.0.0.1:$server_port"
  done
  fail "no free port for $name"
}

mkdir -p "$work/logs" "$work/results"
umask 077

current_step="prepare frames, tokens and batch draft"
shots="$work/granted/shots"
refs="$work/granted/refs"
mkdir -p "$shots/comp" "$refs"
# 100 random frames of 64 KiB: shot_1001.exr .. shot_1100.exr
head -c $((100 * 65536)) /dev/urandom |
  split -b 65536 -a 4 --numeric-suffixes=1001 --additional-suffix=.exr - "$shots/comp/shot_"
# 12 smaller frames of a reference plate: plate.0001.exr .. plate.0012.exr
head -c $((12 * 16384)) /dev/urandom |
  split -b 16384 -a 4 --numeric-suffixes=1 --additional-suffix=.exr - "$refs/plate."
[[ -f "$shots/comp/shot_1100.exr" && -f "$refs/plate.0012.exr" ]] || fail "frames not written"

od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/agent.token"
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/relay.token"
chmod 0600 "$work/agent.token" "$work/relay.token"

cat >"$work/batch.json" <<'EOF'
{
  "batch_id": "batch-install-proof",
  "project_id": "project-demo",
  "workload": "comp-render",
  "items": [
    {"item_id": "shot-010", "root_id": "shots", "pattern": "comp/shot_%04d.exr",
     "start": 1001, "end": 1100},
    {"item_id": "plate-020", "root_id": "refs", "pattern": "plate.%04d.exr",
     "start": 1, "end": 12, "workload": "reference"}
  ]
}
EOF

data="$work/proof-data"
spool="$work/relay-spool"
evidence="$work/evidence"

current_step="start proof serve"
start_server proof proof serve \
  --relay-token-file "$work/relay.token" --data-dir "$data" \
  --evidence "$evidence/proof.jsonl"
proof_port=$server_port

current_step="start relay serve"
start_server relay relay serve \
  --upstream "http://127.0.0.1:$proof_port" --upstream-mode proof \
  --agent-token-file "$work/agent.token" --relay-token-file "$work/relay.token" \
  --relay-id relay-demo --spool "$spool" --evidence "$evidence/relay.jsonl" \
  --ignore-environment-proxy
relay_port=$server_port
echo "proof control plane on 127.0.0.1:$proof_port, relay on 127.0.0.1:$relay_port"

submit() {
  "$bin" agent submit --batch "$work/batch.json" \
    --relay-url "http://127.0.0.1:$relay_port/" --token-file "$work/agent.token" \
    --agent-id agent-demo --evidence-dir "$evidence/agent" \
    --result "$work/results/$1.json" --ignore-environment-proxy \
    --root "shots=$shots" --root "refs=$refs"
}

# summarize FILE: one line per item of a batch result.
summarize() {
  python3 - "$1" <<'EOF'
import json, sys
result = json.load(open(sys.argv[1]))
for item in result["items"]:
    job = item.get("job") or {}
    reused = "reused" if job.get("idempotent_reused") else "new"
    print(f'  {item["item_id"]}: {item["state"]} {job.get("job_id", "")} '
          f'({job.get("package_bytes", 0)} bytes, {reused})')
EOF
}

echo "agent submit (initial run):"
step "agent submit, initial run" submit initial >/dev/null
summarize "$work/results/initial.json"

echo "agent submit (retry run, must reuse the held jobs):"
step "agent submit, retry run" submit retry >/dev/null
summarize "$work/results/retry.json"

echo "proof verify:"
step "proof verify" "$bin" proof verify --url "http://127.0.0.1:$proof_port" \
  --expected-jobs 2 \
  --initial-result "$work/results/initial.json" \
  --retry-result "$work/results/retry.json" \
  --object-dir "$data/objects" --spool-dir "$spool"

current_step="evidence logs share the transfer IDs"
# Every transfer the agent recorded must appear, once per run, in the relay's
# "spooled" and "forwarded" events and in the proof control plane's
# "job_queued" events.
python3 - "$evidence" <<'EOF' || fail
import json, sys
from collections import Counter
d = sys.argv[1]
def events(path):
    return [json.loads(line) for line in open(path)]
agent = events(d + "/agent/evidence.jsonl")
others = events(d + "/relay.jsonl") + events(d + "/proof.jsonl")
seen = Counter((e["component"], e["event"], e.get("transfer_id")) for e in others)
transfers = sorted({e["transfer_id"] for e in agent})
if len(agent) != 4 or len(transfers) != 2:
    sys.exit(f"expected 4 agent events over 2 transfer IDs, got {len(agent)} over {len(transfers)}")
for t in transfers:
    for key in [("relay", "spooled"), ("relay", "forwarded"), ("proof-control-plane", "job_queued")]:
        if seen[key + (t,)] != 2:
            sys.exit(f"{t}: expected 2 {key[0]} {key[1]} events, found {seen[key + (t,)]}")
print("evidence: agent, relay and proof logs share the 2 transfer IDs")
EOF

# A port nobody listens on must be unreachable.
closed_port=$(free_port)
echo "probe:"
step "probe" "$bin" probe --timeout 2s \
  --reachable "http://127.0.0.1:$relay_port/health" \
  --reachable "http://127.0.0.1:$proof_port/health" \
  --unreachable "http://127.0.0.1:$closed_port/health"

echo "installation proof passed"
