#!/usr/bin/env bash
# Benchmarks of the HTTP layer, each beside a baseline measured in the same run:
#   1. requests/s of a small JSON reply over keep-alive connections: zemlo's /api/search vs nginx
#      answering the same JSON body, rounds alternating between the two;
#   2. throughput of a large static file, whole and as a Range, zemlo vs nginx vs a plain read
#      of the same file (cat to /dev/null).
# Then runs every bench/*_bench binary that the build produced (each prints its own ratios).
# Usage: bench/run.sh [build-dir]. Needs wrk and nginx (installed here when missing).
# SIZE_MB=0 skips the static file; ONLY_HTTP=1 skips the *_bench binaries; ROUNDS and CONNS
# set the small-reply rounds (default 5) and connections (default 64). PIN=<cpu list> (taskset's
# form, say 2-3) runs every server on those processors only, nginx with one worker per
# processor, and wrk on the others: both servers then get the same processors.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-1024}
DUR=${DUR:-5s}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run unprivileged and must read the files
cleanup() {
  [ -n "${zpid:-}" ] && kill "$zpid" 2>/dev/null || true
  [ -n "${bpid:-}" ] && kill "$bpid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

mkdir -p "$work/ws/web"
echo '<!doctype html>' > "$work/ws/web/index.html"
[ "$SIZE_MB" -gt 0 ] && head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$work/ws/web/big.bin"

pin=()
workers=1
if [ -n "${PIN:-}" ]; then
  pin=(taskset -c "$PIN")
  workers=$(taskset -c "$PIN" nproc)
fi
zport=$(freeport)
"${pin[@]}" "$BUILD/zemlo" -root "$work/ws" -port "$zport" -no-open 2>"$work/zemlo.log" &
zpid=$!
# ZEMLO_BEFORE: an earlier build measured in the same rounds, for before/after figures.
if [ -n "${ZEMLO_BEFORE:-}" ]; then
  bport=$(freeport)
  "${pin[@]}" "$ZEMLO_BEFORE" -root "$work/ws" -port "$bport" -no-open 2>"$work/before.log" &
  bpid=$!
fi

nport=$(freeport)
cat > "$work/nginx.conf" <<NGINX
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/ws/web;
    location = /json { default_type application/json; return 200 '{"items":[]}\n'; }
  }
}
NGINX
# A pinned nginx master passes its processors on to the workers it starts.
"${pin[@]}" nginx -c "$work/nginx.conf"
sleep 0.5

CONNS=${CONNS:-64}
ROUNDS=${ROUNDS:-5}
wrkpin=()
if [ -n "${PIN:-}" ]; then
  # The processors this script may use that the servers do not.
  rest=$(python3 -c 'import os, sys
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - os.sched_getaffinity(int(sys.argv[1])))))' "$zpid")
  [ -n "$rest" ] && wrkpin=(taskset -c "$rest")
fi
rps() { "${wrkpin[@]}" wrk -t2 -c"$CONNS" -d"$DUR" "$1" | awk '/Requests\/sec/ {print $2}'; }
# median, then min-max, of the numbers given
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f (%.0f-%.0f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbps() { # url [range]
  local t
  if [ -n "${2:-}" ]; then t=$(curl -s -o /dev/null -r "$2" -w '%{time_total} %{size_download}' "$1")
  else t=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' "$1"); fi
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.0f", a[2] / 1048576 / a[1] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== small JSON reply over keep-alive (wrk -t2 -c$CONNS -d$DUR, $ROUNDS alternating rounds: median (min-max))"
zs=(); ns=(); rs=(); bs=(); brs=()
for ((i = 0; i < ROUNDS; i++)); do
  z=$(rps "http://127.0.0.1:$zport/api/search")
  n=$(rps "http://127.0.0.1:$nport/json")
  zs+=("$z"); ns+=("$n"); rs+=("$(ratio "$z" "$n")")
  if [ -n "${bpid:-}" ]; then
    b=$(rps "http://127.0.0.1:$bport/api/search")
    bs+=("$b"); brs+=("$(ratio "$b" "$n")")
  fi
done
echo "zemlo /api/search: $(stats "${zs[@]}") req/s   nginx same JSON: $(stats "${ns[@]}") req/s"
echo "ratio zemlo/nginx per round: ${rs[*]}   median $(median "${rs[@]}")"
if [ -n "${bpid:-}" ]; then
  echo "before: $(stats "${bs[@]}") req/s; ratio before/nginx per round: ${brs[*]}   median $(median "${brs[@]}")"
fi

if [ "$SIZE_MB" -gt 0 ]; then
echo "== static file of $SIZE_MB MiB"
start=$(date +%s.%N); cat "$work/ws/web/big.bin" > /dev/null; end=$(date +%s.%N)
c=$(awk -v s="$start" -v e="$end" -v m="$SIZE_MB" 'BEGIN { printf "%.0f", m / (e - s) }')
zw=$(mbps "http://127.0.0.1:$zport/web/big.bin")
nw=$(mbps "http://127.0.0.1:$nport/big.bin")
half=$((SIZE_MB * 1024 * 1024 / 2))
zr=$(mbps "http://127.0.0.1:$zport/web/big.bin" "$half-")
nr=$(mbps "http://127.0.0.1:$nport/big.bin" "$half-")
echo "cat (page cache): $c MiB/s"
echo "whole file: zemlo $zw MiB/s  nginx $nw MiB/s  zemlo/nginx $(ratio "$zw" "$nw")  zemlo/cat $(ratio "$zw" "$c")"
echo "range (second half): zemlo $zr MiB/s  nginx $nr MiB/s  zemlo/nginx $(ratio "$zr" "$nr")"
fi

kill "$zpid"; zpid=""
[ -n "${ONLY_HTTP:-}" ] && exit 0
for b in "$BUILD"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
