#!/usr/bin/env bash
# The explorer's front page in headless Chromium against a running orvane-node: the time from
# navigation to the head being shown (the page logs it), over several fresh browser profiles,
# and the page's weight. Optionally saves a screenshot of the front page.
#   usage: bench/web/explorer_load.sh [path/to/orvane-node] [screenshot.png]   (after make build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
node_bin=${1:-$here/../../build/release/bin/orvane-node}
shot=${2:-}
runs=${RUNS:-10}
blocks=${BLOCKS:-3}

. "$here/../scratch.sh"
rpc_port=$(free_port)
web_port=$(free_port)
"$node_bin" -datadir "$work/data" -listen 127.0.0.1:0 -rpc "127.0.0.1:$rpc_port" -web "127.0.0.1:$web_port" 2>"$work/node.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "Web server on" "$work/node.log" && break; sleep 0.1; done
# A few payments so the blocks and the chart have something to show.
for i in 1 2 3; do
  curl -s -d "{\"jsonrpc\":\"2.0\",\"method\":\"orvane_faucet\",\"params\":[\"0x00000000000000000000000000000000000000a$i\"],\"id\":1}" \
    "http://127.0.0.1:$rpc_port/" >/dev/null
done
for _ in $(seq 600); do grep -q "Block #$blocks mined" "$work/node.log" && break; sleep 0.1; done

chrome() {  # profile, extra arguments...
  local profile=$1
  shift
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --enable-logging=stderr --v=0 "$@" 2>&1
}

url="http://127.0.0.1:$web_port/"
times=()
for i in $(seq "$runs"); do
  out=$(chrome "$work/profile$i" --timeout=3000 --screenshot="$work/shot$i.png" --window-size=1280,900 "$url" || true)
  ms=$(grep -o 'head shown after [0-9]* ms' <<<"$out" | grep -o '[0-9]*' | head -1 || true)
  times+=("${ms:-none}")
done
weight=0
for f in / /app.js /style.css; do
  weight=$(( weight + $(curl -s "http://127.0.0.1:$web_port$f" | wc -c) ))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "head shown after (ms, $runs loads): $(tr '\n' ' ' <<<"$sorted")"
echo "p50 $(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted") ms, max $(tail -1 <<<"$sorted") ms; front page weight $weight bytes"
if [ -n "$shot" ]; then
  chrome "$work/profile-shot" --timeout=4000 --screenshot="$shot" --window-size=1280,900 "$url" >/dev/null || true
  echo "screenshot: $shot"
fi
