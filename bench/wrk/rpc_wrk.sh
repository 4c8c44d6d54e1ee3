#!/usr/bin/env bash
# Loads a running orvane-node's JSON-RPC over HTTP keep-alive with wrk, beside nginx serving a
# fixed 60-byte JSON body as the ceiling for HTTP/1.1 on this machine. Everything listens on
# loopback and every process started here is stopped on exit.
#   usage: [DURATION=10s] [ROUNDS=1] bench/wrk/rpc_wrk.sh [path/to/orvane-node]
#   (needs: apt-get install wrk nginx-light)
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
# One run: prints requests/s, p50 and p99.
run() {  # port, body, connections
  local out
  out=$(BODY=$2 wrk -t "$(( $3 < 2 ? 1 : 2 ))" -c "$3" -d "$duration" --latency -s "$here/post.lua" "http://127.0.0.1:$1/")
  awk '/Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2} END {print rps, p50, p99}' <<<"$out"
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
block_number='{"jsonrpc":"2.0","method":"orvane_blockNumber","id":1}'
balance="{\"jsonrpc\":\"2.0\",\"method\":\"orvane_getBalance\",\"params\":[\"$faucet\"],\"id\":1}"
# The machine's own noise moves single runs by several per cent, so the three servers take
# turns ROUNDS times and the median of each is compared.
rounds=${ROUNDS:-1}
for c in 1 16 64; do
  : >"$work/nginx.rps"; : >"$work/bn.rps"; : >"$work/bal.rps"
  for _ in $(seq "$rounds"); do
    read -r rps p50 p99 < <(run "$nginx_port" '' "$c")
    echo "$rps" >>"$work/nginx.rps"
    printf '%-22s c=%-3s %12s req/s   p50 %-8s p99 %s\n' nginx "$c" "$rps" "$p50" "$p99"
    read -r rps p50 p99 < <(run "$rpc_port" "$block_number" "$c")
    echo "$rps" >>"$work/bn.rps"
    printf '%-22s c=%-3s %12s req/s   p50 %-8s p99 %s\n' orvane_blockNumber "$c" "$rps" "$p50" "$p99"
    read -r rps p50 p99 < <(run "$rpc_port" "$balance" "$c")
    echo "$rps" >>"$work/bal.rps"
    printf '%-22s c=%-3s %12s req/s   p50 %-8s p99 %s\n' orvane_getBalance "$c" "$rps" "$p50" "$p99"
  done
  n=$(median <"$work/nginx.rps"); bn=$(median <"$work/bn.rps"); bal=$(median <"$work/bal.rps")
  awk -v c="$c" -v r="$rounds" -v n="$n" -v bn="$bn" -v bal="$bal" 'BEGIN {
    printf "c=%-3s median of %d: nginx %.0f, orvane_blockNumber %.0f (%.2f), orvane_getBalance %.0f (%.2f)\n",
      c, r, n, bn, bn / n, bal, bal / n }'
done
echo "blocks produced meanwhile: $(grep -c 'mined' "$work/node.log"); failed ticks: $(grep -c 'Failed' "$work/node.log" || true)"
