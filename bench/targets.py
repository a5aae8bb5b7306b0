"""Benchmark targets: the shared upstream, the launcher and the peer proxies. Each runs as a
process group of its own that the driver starts, measures (by its process ids) and stops."""

import http.client
import os
import resource
import shutil
import signal
import subprocess
import time
from pathlib import Path

# Peers listen on fixed ports; the whole run lives in a private network namespace.
UPSTREAM_PORT = 18000
PEER_PORTS = {
    "nginx": 18001,
    "nginx-cap2": 18002,
    "haproxy": 18003,
    "haproxy-cap2": 18004,
    "caddy": 18005,
    "caddy-cap2": 18006,
}
# The floor relay (tools/floor_relay.c): one upstream connection per client, or the capped pool.
FLOOR_PORTS = {
    "floor": 18007,
    "floor-cap2": 18008,
}
LAUNCHER_PORT = 3000
# Idle upstream connections a peer keeps in its usual set-up (nginx's per worker).
USUAL_IDLE = 32
CAPPED_IDLE = 2


def nofile():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def http_get(port, path, timeout=2.0):
    """GET on 127.0.0.1:port; (status, body) or (None, error text). Ignores proxy variables."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers={"Host": "bench"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    except OSError as e:
        return None, str(e)
    finally:
        conn.close()


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.01)
    return None


def children(pid):
    """All descendants of pid, from /proc/PID/task/*/children."""
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    for c in f.read().split():
                        out.append(int(c))
                        todo.append(int(c))
        except OSError:
            pass
    return out


def cpu_ticks(pids):
    """utime + stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def memory_bytes(pids):
    """Resident memory of a group of processes: every process's private pages, plus the shared
    pages once (the largest share any one of them maps). For one process this is its RSS."""
    private = 0
    shared = 0
    for pid in pids:
        values = {}
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                        values[parts[0][:-1]] = int(parts[1]) * 1024
        except OSError:
            continue
        private += values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)
        shared = max(shared, values.get("Shared_Clean", 0) + values.get("Shared_Dirty", 0))
    return private + shared


class Group:
    """A command started in a session (and process group) of its own, output to a log file."""

    def __init__(self, argv, cwd, log, env=None):
        self.log = open(log, "ab")
        self.proc = subprocess.Popen(
            argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            env=env, start_new_session=True)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=grace)
                # Members of the group may outlive its leader for a moment.
                if sig == signal.SIGTERM:
                    try:
                        os.killpg(self.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                break
            except subprocess.TimeoutExpired:
                continue
        self.log.close()


class Context:
    """What every target needs to know: where things are and which CPUs they run on."""

    def __init__(self, tools, launcher, workdir, workers, proxy_cpus, load_cpus, upstream_cpus):
        self.tools = Path(tools)
        self.launcher = Path(launcher) if launcher else None
        self.workdir = Path(workdir)
        self.workers = workers
        self.proxy_cpus = proxy_cpus
        self.load_cpus = load_cpus
        self.upstream_cpus = upstream_cpus

    def upstream_argv(self, port_expr):
        return ["taskset", "-c", cpu_list(self.upstream_cpus), str(self.tools / "bench-upstream"),
                port_expr, str(len(self.upstream_cpus))]


class Upstream:
    """The one origin server: started by the launcher as its user server, or by us."""

    def __init__(self, port, pid, group=None):
        self.port = port
        self.pid = pid
        self.group = group

    @staticmethod
    def standalone(ctx, port=UPSTREAM_PORT):
        d = ctx.workdir / "upstream"
        d.mkdir(exist_ok=True)
        group = Group(ctx.upstream_argv(str(port)), d, d / "upstream.log")
        if not wait_until(lambda: http_get(port, "/stats")[0] == 200, 10):
            group.stop()
            tail = (d / "upstream.log").read_text()[-300:].strip()
            raise RuntimeError(f"bench upstream did not answer on port {port}: {tail}")
        return Upstream(port, group.pid, group)

    def accepted(self):
        status, body = http_get(self.port, "/stats")
        if status != 200:
            raise RuntimeError(f"upstream stats: {body}")
        # This request's own connection is counted too.
        return int(body.split()[1])

    def stop(self):
        if self.group:
            self.group.stop()


class Target:
    name = ""
    port = 0
    group = None
    include_children = True
    # Client connections the target accepts at once, when it is bounded below the open-file limit.
    max_conns = None
    # The scenarios this target takes part in; None for all.
    scenarios = None

    def pids(self):
        if not self.group or not self.group.alive():
            return []
        if not self.include_children:
            return [self.group.pid]
        return [self.group.pid] + children(self.group.pid)

    def stop(self):
        if self.group:
            self.group.stop()
            self.group = None


class Direct(Target):
    """The upstream itself, for the floor of every measurement."""

    def __init__(self, upstream):
        self.name = "direct"
        self.port = upstream.port

    def pids(self):
        return []


class Launcher(Target):
    """Our launcher, whose ./user-server writes its port and becomes the bench upstream."""

    name = "launcher"
    port = LAUNCHER_PORT
    # Only the launcher process: its child is the upstream, measured separately.
    include_children = False

    def __init__(self, ctx):
        self.ctx = ctx
        self.dir = ctx.workdir / f"launcher-{ctx.workers}"
        self.dir.mkdir(exist_ok=True)
        script = self.dir / "user-server"
        up = " ".join(ctx.upstream_argv('"$PORT"'))
        script.write_text(
            "#!/bin/sh\n"
            "# Bench user server: records its port and pid, then becomes the bench upstream.\n"
            'echo "$PORT $$" > upstream.port.tmp && mv upstream.port.tmp upstream.port\n'
            f"exec {up}\n")
        script.chmod(0o755)

    def start(self):
        """Starts the launcher; the upstream it runs, or raises with the reason it is unusable."""
        port_file = self.dir / "upstream.port"
        if port_file.exists():
            port_file.unlink()
        env = {k: v for k, v in os.environ.items() if not k.startswith("KODARU_")}
        argv = ["taskset", "-c", cpu_list(self.ctx.proxy_cpus), str(self.ctx.launcher)]
        self.group = Group(argv, self.dir, self.dir / "launcher.log", env=env)
        if not wait_until(lambda: port_file.exists() or not self.group.alive(), 10) \
                or not port_file.exists():
            self.stop()
            raise RuntimeError("launcher did not start ./user-server")
        port, pid = (int(x) for x in port_file.read_text().split())
        upstream = Upstream(port, pid)
        if not wait_until(lambda: http_get(port, "/stats")[0] == 200, 10):
            self.stop()
            raise RuntimeError("the launcher's user server did not answer")
        if not wait_until(lambda: http_get(LAUNCHER_PORT, "/small")[0] == 200, 10):
            status, body = http_get(LAUNCHER_PORT, "/small")
            alive = self.group.alive()
            self.stop()
            what = f"status {status}" if status else body
            raise RuntimeError(f"launcher does not serve 127.0.0.1:{LAUNCHER_PORT} ({what}"
                               f"{'' if alive else ', exited'})")
        return upstream


class Peer(Target):
    """An established reverse proxy in front of the same upstream with as many workers as the
    launcher has CPUs, keeping its usual idle upstream connections or at most two."""

    def __init__(self, ctx, name, upstream_port):
        self.ctx = ctx
        self.name = name
        self.kind = name.split("-")[0]
        self.capped = name.endswith("-cap2")
        self.port = PEER_PORTS[name]
        self.upstream_port = upstream_port
        self.dir = ctx.workdir / f"{name}-{ctx.workers}"
        self.dir.mkdir(exist_ok=True)

    def start(self):
        argv, env = getattr(self, f"_{self.kind}")()
        argv = ["taskset", "-c", cpu_list(self.ctx.proxy_cpus)] + argv
        self.group = Group(argv, self.dir, self.dir / "output.log", env=env)
        if not wait_until(lambda: http_get(self.port, "/small")[0] == 200, 15):
            status, body = http_get(self.port, "/small")
            self.stop()
            raise RuntimeError(f"{self.name} does not answer ({status or body})")

    def _nginx(self):
        w = self.ctx.workers
        # keepalive is per worker: the capped set-up keeps two idle connections in all.
        idle = max(1, CAPPED_IDLE // w) if self.capped else USUAL_IDLE
        d = self.dir
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (d / sub).mkdir(exist_ok=True)
        (d / "nginx.conf").write_text(f"""
worker_processes {w};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile {nofile()};
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  client_max_body_size 0;
  proxy_buffering off;
  proxy_request_buffering off;
  proxy_read_timeout 300s;
  proxy_send_timeout 300s;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' ''; }}
  upstream app {{
    server 127.0.0.1:{self.upstream_port};
    keepalive {idle};
  }}
  server {{
    listen 127.0.0.1:{self.port} backlog=65535;
    location / {{
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }}
  }}
}}
""")
        return ["nginx", "-p", str(d), "-e", str(d / "error.log"), "-c", str(d / "nginx.conf"),
                "-g", "daemon off;"], None

    def _haproxy(self):
        # HAProxy reserves two descriptors per connection and refuses to start beyond the limit.
        self.max_conns = (nofile() - 100) // 2
        pool = f" pool-max-conn {CAPPED_IDLE}" if self.capped else ""
        cfg = self.dir / "haproxy.cfg"
        cfg.write_text(f"""
global
  nbthread {self.ctx.workers}
  maxconn {self.max_conns}
defaults
  mode http
  maxconn {self.max_conns}
  option http-keep-alive
  option forwardfor
  timeout connect 5s
  timeout client 300s
  timeout server 300s
  timeout tunnel 300s
frontend fe
  bind 127.0.0.1:{self.port}
  default_backend be
backend be
  server s1 127.0.0.1:{self.upstream_port}{pool}
""")
        return ["haproxy", "-db", "-f", str(cfg)], None

    def _caddy(self):
        transport = (f"transport http {{\n      keepalive_idle_conns_per_host {CAPPED_IDLE}\n    }}"
                     if self.capped else "")
        cfg = self.dir / "Caddyfile"
        cfg.write_text(f"""
{{
  admin off
  auto_https off
  storage file_system {self.dir}/data
}}
http://:{self.port} {{
  bind 127.0.0.1
  reverse_proxy 127.0.0.1:{self.upstream_port} {{
    {transport}
  }}
}}
""")
        env = dict(os.environ)
        env.update(GOMAXPROCS=str(self.ctx.workers), HOME=str(self.dir),
                   XDG_DATA_HOME=str(self.dir / "data"), XDG_CONFIG_HOME=str(self.dir / "config"))
        return ["caddy", "run", "--config", str(cfg), "--adapter", "caddyfile"], env


class Floor(Target):
    """The floor relay: the least an HTTP relay does, on the proxy's CPUs, as a measuring stick.
    `floor` keeps one upstream connection per client connection; `floor-cap2` shares them and
    keeps at most two idle, as the launcher must, and is measured under load only (the one
    place where the cap changes anything in these scenarios)."""

    include_children = False

    def __init__(self, ctx, name, upstream_port):
        self.ctx = ctx
        self.name = name
        self.capped = name.endswith("-cap2")
        self.port = FLOOR_PORTS[name]
        self.upstream_port = upstream_port
        if self.capped:
            self.scenarios = {"load"}
        self.dir = ctx.workdir / f"{name}-{ctx.workers}"
        self.dir.mkdir(exist_ok=True)

    def start(self):
        argv = ["taskset", "-c", cpu_list(self.ctx.proxy_cpus),
                str(self.ctx.tools / "bench-floor-relay"), str(self.port), str(self.upstream_port)]
        if self.capped:
            argv.append(str(CAPPED_IDLE))
        self.group = Group(argv, self.dir, self.dir / "output.log")
        if not wait_until(lambda: http_get(self.port, "/small")[0] == 200, 10):
            status, body = http_get(self.port, "/small")
            self.stop()
            raise RuntimeError(f"{self.name} does not answer ({status or body})")


def available_floors(ctx):
    return list(FLOOR_PORTS) if (ctx.tools / "bench-floor-relay").exists() else []


def available_peers():
    return [name for name in PEER_PORTS if shutil.which(name.split("-")[0])]
