#!/bin/sh
# perf profile of the launcher under wrk: unshare -n sh perf.sh LAUNCHER CONNS SECONDS OUT
LAUNCHER=$(realpath "$1"); C=$2; S=$3; OUT=$(realpath -m "$4")
ip link set lo up
D=$(mktemp -d); cd "$D"
printf 'hello world\n' > small
cat > user-server <<EOS
#!/bin/sh
cat > $D/us.conf <<EON
user root; worker_processes 2; pid $D/us.pid; error_log stderr error;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; server { listen 127.0.0.1:\$PORT; root $D; location / { } } }
EON
exec taskset -c 0,1 nginx -c $D/us.conf -g 'daemon off;'
EOS
chmod +x user-server
taskset -c 2-5 "$LAUNCHER" >l.log 2>&1 & LP=$!
trap 'kill $LP $(cat $D/us.pid) 2>/dev/null' EXIT
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
eval "${TRACER:-perf record -F 4999 -g -p $LP -o $OUT -- sleep $S}" >/dev/null 2>&1 &
PP=$!
taskset -c 6,7 wrk -t$([ $C -gt 1 ] && echo 2 || echo 1) -c$C -d${S}s http://127.0.0.1:3000/small | grep Req
wait $PP
