#!/bin/sh
# Syscalls of the launcher for kept-alive small requests: unshare -n sh trace.sh LAUNCHER
set -e
LAUNCHER=$(realpath "$1")
ip link set lo up
D=$(mktemp -d); cd "$D"
printf 'hello world\n' > small
cat > user-server <<EOS
#!/bin/sh
cat > $D/up.conf <<EON
user root; worker_processes 1; pid $D/up.pid; error_log stderr error;
events { worker_connections 1024; }
http { access_log off; server { listen 127.0.0.1:\$PORT; root $D; location / { } } }
EON
exec nginx -c $D/up.conf -g 'daemon off;'
EOS
chmod +x user-server
"$LAUNCHER" >launcher.log 2>&1 & LPID=$!
for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
curl -s -o /dev/null -o /dev/null http://127.0.0.1:3000/small http://127.0.0.1:3000/small
strace -f -p $LPID -o trace.txt -e trace='!futex' 2>/dev/null & SP=$!; sleep 0.5
curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null http://127.0.0.1:3000/small http://127.0.0.1:3000/small http://127.0.0.1:3000/small http://127.0.0.1:3000/small
sleep 0.3; kill $SP; sleep 0.2
strace -f -p $LPID -o trace2.txt -c 2>/dev/null & SP=$!; sleep 0.5
taskset -c 6,7 wrk -t1 -c1 -d2s http://127.0.0.1:3000/small | grep Requests
sleep 0.2; kill -INT $SP; sleep 0.3
cat trace.txt; echo ----; cat trace2.txt
kill $LPID; kill $(cat up.pid) 2>/dev/null; wait 2>/dev/null; rm -rf "$D"
