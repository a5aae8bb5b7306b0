# Sourced by the dev scripts: writes ./user-server, an nginx with two workers on CPUs 0-1 that
# serves the files of $D on the port the launcher gives it, kept alive without limit.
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
