#!/bin/sh
# CPU per request and added latency, side by side: unshare -n sh cpu.sh SECONDS LAUNCHER...
# Each launcher listens on 3000 in turn; nginx (keepalive 2) and HAProxy proxy the same upstream.
trap 'kill $HAPID $(cat $D/px.pid $D/up.pid $D/us.pid 2>/dev/null) $LP 2>/dev/null' EXIT
SECS=$1; shift
LS=""; for L in "$@"; do LS="$LS $(realpath $L)"; done
ip link set lo up
D=$(mktemp -d); cd "$D"
printf 'hello world\n' > small
cat > up.conf <<EON
user root; worker_processes 2; pid $D/up.pid; error_log stderr error;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:9000; root $D; location / { } } }
EON
taskset -c 0,1 nginx -c $D/up.conf -g 'daemon off;' >$D/up.log 2>&1 &
cat > user-server <<EOS
#!/bin/sh
sed "s/:9000/:\$PORT/; s#up.pid#us.pid#" $D/up.conf > $D/us.conf
exec taskset -c 0,1 nginx -c $D/us.conf -g 'daemon off;'
EOS
chmod +x user-server
cat > px.conf <<EON
user root; worker_processes 4; pid $D/px.pid; error_log stderr error;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  upstream u { server 127.0.0.1:9000; keepalive 2; }
  server { listen 127.0.0.1:8082; location / { proxy_pass http://u; proxy_http_version 1.1;
    proxy_set_header Connection ""; proxy_buffering off; } } }
EON
cat > ha.cfg <<EON
global
  nbthread 4
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  http-reuse always
frontend f
  bind 127.0.0.1:8083
  default_backend b
backend b
  server s1 127.0.0.1:9000 pool-max-conn 2
EON
taskset -c 2-5 nginx -c $D/px.conf -g 'daemon off;' >$D/px.log 2>&1 &
taskset -c 2-5 haproxy -f $D/ha.cfg -db >/dev/null 2>&1 & HAPID=$!
sleep 0.5
ticks() { t=0; for p in "$@"; do for s in /proc/$p/task/*/stat; do set -- $(cat $s 2>/dev/null | sed 's/.*) //'); t=$((t + ${12:-0} + ${13:-0})); done; done; echo $t; }
run() { # conns threads port name pids...
  c=$1; th=$2; port=$3; name=$4; shift 4
  a=$(ticks "$@")
  out=$(taskset -c 6,7 wrk -t$th -c$c -d${SECS}s --latency http://127.0.0.1:$port/small)
  b=$(ticks "$@")
  echo "$out" | awk -v n="$name c=$c" -v cpu=$((b - a)) '/Requests\/sec/{r=$2} /^ +50%/{p=$2} /^ +99%/{q=$2} END{printf "%-26s req/s %10s  p50 %8s  p99 %8s  cpu/req %6.1f us\n", n, r, p, q, cpu*10000/(r*'$SECS')}'
}
NGX=$(pgrep -P $(cat px.pid) | tr '\n' ' ')
for C in 1 64; do
  TH=1; [ $C -gt 1 ] && TH=2
  run $C $TH 9000 direct
  run $C $TH 8082 nginx $NGX
  run $C $TH 8083 haproxy $HAPID
  i=0
  for L in $LS; do
    i=$((i+1))
    taskset -c 2-5 "$L" >$D/l$i.log 2>&1 & LP=$!
    for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ 2>/dev/null && break; sleep 0.05; done
    run $C $TH 3000 "launcher$i" $LP || cat $D/l$i.log
    kill $LP; wait $LP 2>/dev/null || true; kill $(cat us.pid) 2>/dev/null || true; sleep 0.2
  done
done
kill $HAPID $(cat px.pid) $(cat up.pid) 2>/dev/null; sleep 0.3; rm -rf "$D"
