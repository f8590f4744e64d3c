#!/usr/bin/env bash
# The main job: builds the agent and the local arena, then plays one short
# match of every registered event between two agents on this machine (one
# with --threads 1, one with all threads) and shows both verdict reports.
# Environment: QUORLIN_PLAY_DURATION (run length, default 1s), QUORLIN_BUILD
# (build folder, default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=${QUORLIN_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quorlin-agent quorlin-arena

duration=${QUORLIN_PLAY_DURATION:-1s}
logs=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT

# Runs a program with its log lines shown live under a label and kept in a
# file; the program's own process id lands in pids.
start() {  # label, log file, command...
  local label=$1 log=$2
  shift 2
  "$@" > >(tee "$log" | sed -u "s/^/[$label] /") 2>&1 &
  pids+=($!)
}

# The arena picks a free loopback port and ends after this one match.
start arena "$logs/arena.log" "$build/src/quorlin-arena" \
  --listen 127.0.0.1:0 --duration "$duration" --runs 1 --matches 1
arena=${pids[0]}
url=""
for _ in $(seq 600); do
  url=$(grep -o 'ws://[^ ]*/agent' "$logs/arena.log" 2>/dev/null | head -1 || true)
  [[ -n $url ]] && break
  kill -0 "$arena" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "play: the arena did not start" >&2
  exit 1
fi

start one-thread "$logs/one.log" "$build/src/quorlin-agent" --server "$url" --name one-thread --threads 1
one=${pids[1]}
start all-threads "$logs/all.log" "$build/src/quorlin-agent" --server "$url" --name all-threads --threads 0
all=${pids[2]}

status=0
wait "$one" || status=1
wait "$all" || status=1
wait "$arena" || status=1
# The log copies trail the programs by a moment.
for _ in $(seq 20); do
  grep -q '結果: ' "$logs/one.log" && grep -q '結果: ' "$logs/all.log" && break
  sleep 0.1
done

# Both agents' verdict reports: the per-event lines, rejections and the result.
for who in one:"one-thread (--threads 1)" all:"all-threads (--threads 0)"; do
  echo
  echo "== ${who#*:} =="
  grep -E '  自分 |自分の結果は不受理: |結果: ' "$logs/${who%%:*}.log" || echo "(判定なし)"
done
exit "$status"
