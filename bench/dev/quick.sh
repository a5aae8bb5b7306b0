#!/bin/sh
# Quick side-by-side of direct upstream, nginx as reverse proxy and the launcher, in a private
# network namespace. Usage: unshare -n sh bench/dev/quick.sh LAUNCHER [SECONDS]
set -e
LAUNCHER=$(realpath "$1"); SECS=${2:-5}
ip link set lo up
D=$(mktemp -d); cd "$D"
printf 'hello world\n' > small; head -c 67108864 /dev/zero > big
cat > user-server <<EOS
#!/bin/sh
cat > $D/up.conf <<EON
user root; worker_processes 2; pid $D/up.pid; error_log stderr error;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:\$PORT; root $D; location / { } } }
EON
echo \$PORT > $D/port
exec taskset -c 0,1 nginx -c $D/up.conf -g 'daemon off;'
EOS
chmod +x user-server
taskset -c ${PROXY_CPUS:-2-5} "$LAUNCHER" >launcher.log 2>&1 & LPID=$!
for i in $(seq 100); do [ -s port ] && break; sleep 0.05; done
for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
UP=$(cat port)
cat > px.conf <<EON
worker_processes 4; pid $D/px.pid; error_log stderr error;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  upstream u { server 127.0.0.1:$UP; keepalive 2; }
  server { listen 127.0.0.1:8082; location / { proxy_pass http://u; proxy_http_version 1.1;
    proxy_set_header Connection ""; proxy_buffering off; } } }
EON
taskset -c ${PROXY_CPUS:-2-5} nginx -c $D/px.conf -g 'daemon off;' & NPID=$!
sleep 0.3
run() { taskset -c 6,7 wrk -t$2 -c$1 -d${SECS}s --latency http://127.0.0.1:$3/small | awk -v n="$4 c=$1" '/Requests\/sec/{r=$2} /^ +50%/{p=$2} /^ +99%/{q=$2} END{printf "%-22s req/s %10s  p50 %8s  p99 %8s\n", n, r, p, q}'; }
for c in 1; do run 1 1 $UP direct; run 1 1 8082 nginx; run 1 1 3000 launcher; done
for c in 64; do run 64 2 $UP direct; run 64 2 8082 nginx; run 64 2 3000 launcher; done
big() { s=$(date +%s.%N); curl -s -o /dev/null http://127.0.0.1:$1/big; e=$(date +%s.%N); echo "$2 64MiB: $(echo "scale=3; 64/($e-$s)" | bc) MiB/s"; }
for i in 1 2 3; do big $UP direct; big 8082 nginx; big 3000 launcher; done
kill $NPID $LPID 2>/dev/null; kill $(cat up.pid) 2>/dev/null; wait 2>/dev/null
rm -rf "$D"
