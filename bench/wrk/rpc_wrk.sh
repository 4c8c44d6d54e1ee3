#!/usr/bin/env bash
# Loads a running orvane-node's JSON-RPC over HTTP keep-alive with wrk, beside nginx serving a
# fixed 60-byte JSON body as the ceiling for HTTP/1.1 on this machine. Everything listens on
# loopback and every process started here is stopped on exit.
#   usage: bench/wrk/rpc_wrk.sh [path/to/orvane-node]   (needs: apt-get install wrk nginx-light)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
node_bin=${1:-$here/../../build/release/bin/orvane-node}
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }

. "$here/../scratch.sh"
rpc_port=$(free_port)
nginx_port=$(free_port)

# nginx answering a fixed 60-byte JSON body to every request.
body60='{"jsonrpc":"2.0","result":"0x1234","id":1,"pad":"xxxxxxxxx"}'
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 100000000;
    location / { default_type application/json; return 200 '$body60'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

"$node_bin" -datadir "$work/data" -listen 127.0.0.1:0 -rpc "127.0.0.1:$rpc_port" 2>"$work/node.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "Block #1 mined" "$work/node.log" && break; sleep 0.1; done

faucet=$(grep -o 'Faucet address: 0x[0-9a-f]*' "$work/node.log" | cut -d' ' -f3)
run() {  # name, port, body, connections
  local out
  out=$(BODY=$3 wrk -t "$(( $4 < 2 ? 1 : 2 ))" -c "$4" -d "$duration" --latency -s "$here/post.lua" "http://127.0.0.1:$2/")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-22s c=%-3s %12s req/s   p50 %-8s p99 %s\n' "$1" "$4" "$rps" "$p50" "$p99"
}
block_number='{"jsonrpc":"2.0","method":"orvane_blockNumber","id":1}'
balance="{\"jsonrpc\":\"2.0\",\"method\":\"orvane_getBalance\",\"params\":[\"$faucet\"],\"id\":1}"
for c in 1 16 64; do
  run nginx "$nginx_port" '' "$c"
  run orvane_blockNumber "$rpc_port" "$block_number" "$c"
  run orvane_getBalance "$rpc_port" "$balance" "$c"
done
echo "blocks produced meanwhile: $(grep -c 'mined' "$work/node.log"); failed ticks: $(grep -c 'Failed' "$work/node.log" || true)"
