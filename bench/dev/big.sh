#!/bin/sh
# 64 MiB download rate, direct against through each launcher, interleaved:
# unshare -n sh big.sh ROUNDS LAUNCHER...
ROUNDS=$1; shift
LS=""; for L in "$@"; do LS="$LS $(realpath $L)"; done
ip link set lo up
D=$(mktemp -d); cd "$D"
head -c 67108864 /dev/urandom > big
cat > user-server <<EOS
#!/bin/sh
cat > $D/us.conf <<EON
user root; worker_processes 1; pid $D/us\$PORT.pid; error_log stderr error;
events { worker_connections 1024; }
http { access_log off; sendfile on; server { listen 127.0.0.1:\$PORT; root $D; location / { } } }
EON
echo \$PORT > $D/port.\$\$
exec taskset -c 0,1 nginx -c $D/us.conf -g 'daemon off;'
EOS
chmod +x user-server
ticks() { t=0; for s in /proc/$1/task/*/stat; do set -- $(sed 's/.*) //' $s 2>/dev/null); t=$((t + ${12:-0} + ${13:-0})); done; echo $t; }
i=0
for L in $LS; do
  i=$((i+1))
  taskset -c 2-5 "$L" >l$i.log 2>&1 & LP=$!
  for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.05; done
  UP=$(cat port.* | tail -1)
  d=""; l=""
  [ -n "$STRACE" ] && { timeout -s INT 3 strace -f -p $LP -o $STRACE.$i >/dev/null 2>&1 & sleep 0.5; }
  [ -n "$PERF" ] && { perf record -F 2999 -g -p $LP -o $PERF.$i -- sleep 6 >/dev/null 2>&1 & }
  cpu=0
  for r in $(seq $ROUNDS); do
    d="$d $(taskset -c 6,7 curl -s -o /dev/null -w '%{speed_download}' http://127.0.0.1:$UP/big | awk '{printf "%.0f", $1/1048576}')"
    a=$(ticks $LP)
    l="$l $(taskset -c 6,7 curl -s -o /dev/null -w '%{speed_download}' http://127.0.0.1:3000/big | awk '{printf "%.0f", $1/1048576}')"
    cpu=$((cpu + $(ticks $LP) - a))
  done
  echo "launcher$i MiB/s: direct$d | launcher$l | launcher CPU per 64 MiB: $((cpu * 10 / ROUNDS)) ms"
  kill $LP; wait $LP 2>/dev/null; kill $(cat us*.pid) 2>/dev/null; rm -f port.* us*.pid; sleep 0.3
done
rm -rf "$D"
