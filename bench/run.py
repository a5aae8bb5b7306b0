#!/usr/bin/env python3
"""Side-by-side benchmark of the launcher against direct access and established reverse proxies,
all in front of one shared upstream, in a private network namespace. Writes results/latest.md,
results/latest.json and results/latest.png beside this file.

Environment: BENCH_QUICK=1 (short smoke run), BENCH_ROUNDS, BENCH_WORKERS (default 2),
BENCH_TARGETS (comma-separated names to keep), BENCH_LAUNCHER (launcher binary),
BENCH_TOOLS (directory of the bench tools), BENCH_OUT (results directory)."""

import json
import os
import platform
import resource
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.dont_write_bytecode = True  # the source tree stays as it was checked out
sys.path.insert(0, str(HERE))

import report  # noqa: E402
import targets as tg  # noqa: E402

WRK_SCRIPT = HERE / "wrk_report.lua"
BIG = 64 << 20
NOFILE = 200000


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def ensure_namespace():
    """Re-runs this script in a private network namespace, so that port 3000 and the peers' ports
    are ours alone and nothing measured leaves the loopback device."""
    if os.environ.get("BENCH_IN_NETNS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("bench: needs root (network namespace, CPU pinning, open-file limit)")
    env = dict(os.environ, BENCH_IN_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "--", "sh", "-c",
                           'ip link set lo up && exec "$0" "$@"', sys.executable,
                           *sys.argv], env)


def tune_namespace():
    # These settings belong to the namespace just made; the host's stay as they are.
    # Our listening ports are kept out of the ephemeral range, so that no client socket (nor one
    # still closing after its process was killed) sits on a port that a target binds next.
    for path, value in (("net/ipv4/ip_local_port_range", "1024 65000"),
                        ("net/ipv4/ip_local_reserved_ports", "3000,18000-18199"),
                        ("net/ipv4/tcp_tw_reuse", "1"),
                        ("net/core/somaxconn", "65535"),
                        ("net/ipv4/tcp_max_syn_backlog", "65535")):
        try:
            Path("/proc/sys", path).write_text(value)
        except OSError as e:
            log(f"cannot set {path}: {e}")
    # Raise the hard limit where we may; otherwise the soft one up to it (10,000 idle
    # connections need a little over 10,000 descriptors in the holder and in the proxy).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit < 10100:
        log(f"open-file limit {limit}: the 10,000 idle connections will not all fit")


class Config:
    def __init__(self):
        env = os.environ
        self.quick = env.get("BENCH_QUICK") == "1"
        q = self.quick
        self.rounds = int(env.get("BENCH_ROUNDS") or (1 if q else 3))
        self.workers = int(env.get("BENCH_WORKERS") or 2)
        self.lat_s = 1 if q else 3
        self.load_s = 1 if q else 4
        # The one-worker phase measures latency and load only, a little shorter.
        self.lat_one_s = 1 if q else 2
        self.load_one_s = 1 if q else 3
        # Memory figures barely move between rounds; two are enough to show that.
        self.idle_rounds = min(self.rounds, 2)
        self.ws_s = 0.5 if q else 1.5
        # 64 MiB transfers per target and round, each paired with a direct one, after an
        # uncounted warm-up pair; an even count takes each order within a pair equally often.
        self.bulk_pairs = 1 if q else 4
        self.sse_events = 100 if q else 300
        self.sse_interval_us = 1000
        self.idle_counts = (500, 2000) if q else (2000, 10000)
        self.cold_batches = 1 if q else 4
        self.cold_batch = 5
        only = env.get("BENCH_TARGETS")
        self.only = set(only.split(",")) if only else None
        self.tools = Path(env.get("BENCH_TOOLS") or ROOT / "build" / "bench")
        self.launcher = Path(env.get("BENCH_LAUNCHER") or ROOT / "build" / "kodaru-launcher")
        self.out = Path(env.get("BENCH_OUT") or HERE / "results")

    def describe(self):
        idle = " and ".join(f"{n:,}" for n in self.idle_counts)
        return (f"{self.rounds} round(s); wrk {self.lat_s}s at 1 connection and {self.load_s}s "
                f"at 64 ({self.lat_one_s}s and {self.load_one_s}s with 1 worker); WebSocket echo "
                f"{self.ws_s}s per run; {self.bulk_pairs} x 64 MiB each way per round, each "
                f"paired with a direct transfer; "
                f"{self.sse_events} events {self.sse_interval_us} us apart; {idle} idle "
                f"connections, {self.idle_rounds} round(s)")

    def wanted(self, name):
        return self.only is None or name in self.only


def cpu_layout(workers, slots):
    """The proxy gets the first `workers` CPUs. Load generator and upstream get `slots` CPUs of
    their own each when the machine has enough, and share all CPUs otherwise; `slots` stays the
    same when a phase runs the proxies with fewer workers, so only the proxy changes."""
    cpus = sorted(os.sched_getaffinity(0))
    proxy = cpus[:workers]
    if len(cpus) >= 3 * slots:
        return proxy, cpus[slots:2 * slots], cpus[2 * slots:3 * slots]
    return proxy, cpus, cpus


def run_json(argv, timeout, stdin=None):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{argv[3] if len(argv) > 3 else argv[0]}: no result in {timeout}s")
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    data = json.loads(lines[-1]) if lines else {"error": (p.stderr or p.stdout)[-300:].strip()}
    if p.returncode != 0 or "error" in data:
        raise RuntimeError(data.get("error") or f"exit status {p.returncode}")
    return data


class Bench:
    def __init__(self, cfg):
        self.cfg = cfg
        self.samples = {}   # phase -> metric -> target -> [value or None per round]
        self.direct_bulk = {}  # metric -> direct's MB/s in this round's pairs
        self.failures = {}  # "phase/target/scenario" -> text
        self.notes = []
        self.meta = {}

    def client(self, ctx, *args, timeout=120):
        argv = ["taskset", "-c", tg.cpu_list(ctx.load_cpus), str(self.cfg.tools / "bench-client"),
                *[str(a) for a in args]]
        return run_json(argv, timeout)

    def wrk(self, ctx, port, conns, seconds):
        threads = 1 if conns == 1 else min(2, len(ctx.load_cpus))
        argv = ["taskset", "-c", tg.cpu_list(ctx.load_cpus), "wrk", "-t", str(threads),
                "-c", str(conns), "-d", f"{seconds}s", "--timeout", "10s", "-s", str(WRK_SCRIPT),
                f"http://127.0.0.1:{port}/small"]
        p = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
        for line in p.stdout.splitlines():
            if line.startswith("BENCH_JSON "):
                data = json.loads(line[len("BENCH_JSON "):])
                if data["requests"] == 0:
                    raise RuntimeError("wrk: no request answered")
                if data["errors"] or data["non2xx"]:
                    raise RuntimeError(f"wrk: {data['errors']} socket errors, "
                                       f"{data['non2xx']} non-2xx answers")
                return data
        raise RuntimeError(f"wrk: {p.stderr.strip()[-300:] or 'no result'}")

    def record(self, phase, target, rnd, values):
        for metric, value in values.items():
            per_target = self.samples.setdefault(phase, {}).setdefault(metric, {})
            row = per_target.setdefault(target, [None] * self.cfg.rounds)
            row[rnd] = value

    # One function per scenario; each returns {metric: value}.

    def s_latency(self, ctx, t, up):
        r = self.wrk(ctx, t.port, 1, self.cfg.lat_s if ctx.workers == self.cfg.workers
                     else self.cfg.lat_one_s)
        return {"p50_us": r["p50_us"], "p99_us": r["p99_us"],
                "rps1": r["requests"] * 1e6 / r["duration_us"]}

    def s_load(self, ctx, t, up):
        pids = t.pids()
        accepted0 = up.accepted()
        ticks0, up0 = tg.cpu_ticks(pids), tg.cpu_ticks([up.pid])
        r = self.wrk(ctx, t.port, 64, self.cfg.load_s if ctx.workers == self.cfg.workers
                     else self.cfg.load_one_s)
        ticks1, up1 = tg.cpu_ticks(pids), tg.cpu_ticks([up.pid])
        # The second stats request's connection is not one of the target's.
        accepted = up.accepted() - accepted0 - 1
        n = r["requests"]
        hz = os.sysconf("SC_CLK_TCK")
        out = {"rps64": n * 1e6 / r["duration_us"], "p99_64_us": r["p99_us"],
               "new_conns_per_1k": accepted * 1000.0 / n,
               "upstream_cpu_us": (up1 - up0) / hz * 1e6 / n}
        if pids:
            out["cpu_us"] = (ticks1 - ticks0) / hz * 1e6 / n
        return out

    def paired(self, ctx, t, up, metric, mode, *args):
        """A bulk figure taken in pairs (bench-client's *-pair modes): each transfer through the
        target next to one straight to the upstream. Gives the target's median MB/s and the
        per-pair ratios to direct; direct's rates wait for the end of the round. Direct itself
        is measured only in the pairs."""
        if isinstance(t, tg.Direct):
            return {}
        r = self.client(ctx, mode, t.port, up.port, *args)
        self.direct_bulk.setdefault(metric, []).extend(r["direct_mbps"])
        return {metric: statistics.median(r["mbps"]), report.PAIRED[metric]: r["ratios"]}

    def record_direct_bulk(self, phase, rnd):
        """Direct's MB/s in a round: the median of its transfers in all of that round's pairs."""
        for metric, rates in self.direct_bulk.items():
            if rates:
                self.record(phase, "direct", rnd, {metric: statistics.median(rates)})
        self.direct_bulk = {}

    def s_down(self, ctx, t, up):
        return self.paired(ctx, t, up, "down_mbps", "down-pair", "/big", self.cfg.bulk_pairs)

    def s_up(self, ctx, t, up):
        return self.paired(ctx, t, up, "up_mbps", "up-pair", BIG, self.cfg.bulk_pairs)

    def s_ws(self, ctx, t, up):
        one = self.client(ctx, "ws-rtt", t.port, 1, self.cfg.ws_s, 32, 1)
        many = self.client(ctx, "ws-rtt", t.port, 64, self.cfg.ws_s, 32, len(ctx.load_cpus))
        bulk = self.paired(ctx, t, up, "wsbulk_mbps", "ws-bulk-pair", BIG, 256 * 1024,
                           self.cfg.bulk_pairs)
        return {"ws1_rtt_s": one["rtt_per_s"], "ws1_p50_us": one["p50_us"],
                "ws64_rtt_s": many["rtt_per_s"], **bulk}

    def s_sse(self, ctx, t, up):
        r = self.client(ctx, "sse", t.port, self.cfg.sse_events, self.cfg.sse_interval_us)
        return {"sse_p50_us": r["p50_us"], "sse_p99_us": r["p99_us"]}

    def hold_idle(self, ctx, t, n):
        """RSS growth per connection while n idle keep-alive connections are held."""
        n_held = n
        if t.max_conns and n > t.max_conns - 10:
            n_held = t.max_conns - 10
            self.notes.append(f"{t.name} held {n_held:,} idle connections, not {n:,}: its "
                              f"maxconn under the open-file limit")
        time.sleep(0.2)
        before = tg.memory_bytes(t.pids())
        argv = ["taskset", "-c", tg.cpu_list(ctx.load_cpus),
                str(self.cfg.tools / "bench-client"), "hold", str(t.port), str(n_held)]
        holder = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            ready, _, _ = select.select([holder.stdout], [], [], 120)
            line = holder.stdout.readline() if ready else ""
            if not line.startswith("{"):
                raise RuntimeError(f"idle {n}: holder gave no result")
            held = json.loads(line)
            if held.get("failed"):
                raise RuntimeError(f"idle {n}: {held['failed']} connections not answered")
            time.sleep(0.3)
            after = tg.memory_bytes(t.pids())
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
        return {f"per_conn_{n}": (after - before) / held["held"], "rss_rest": before}

    def idle_phase(self, names, workdir):
        """Memory at rest and per idle connection, each count on freshly started processes:
        pools and heaps that an earlier test grew would hide the cost of connections."""
        cfg = self.cfg
        proxy, load, upcpus = cpu_layout(cfg.workers, cfg.workers)
        ctx = tg.Context(cfg.tools, cfg.launcher, workdir, cfg.workers, proxy, load, upcpus)
        up = tg.Upstream.standalone(ctx)
        # The floor relay holds a thread per connection: not a memory floor for anything.
        names = [n for n in names if n != "direct" and n not in tg.FLOOR_PORTS]
        log(f"idle connections: {', '.join(names)}")
        try:
            for rnd in range(cfg.idle_rounds):
                order = names[rnd % len(names):] + names[:rnd % len(names)]
                for n in cfg.idle_counts:
                    for name in order:
                        key = f"main/{name}/idle"
                        if key in self.failures:
                            continue
                        t = tg.Launcher(ctx) if name == "launcher" else tg.Peer(ctx, name, up.port)
                        started = time.monotonic()
                        try:
                            t.start()
                            values = self.hold_idle(ctx, t, n)
                            if n != cfg.idle_counts[0]:
                                del values["rss_rest"]
                            self.record("main", name, rnd, values)
                        except Exception as e:
                            self.failures[key] = str(e)
                            log(f"{key} failed: {e}")
                        finally:
                            t.stop()
                        self.timing("idle", time.monotonic() - started)
        finally:
            up.stop()

    def timing(self, scenario, seconds):
        spent = self.meta.setdefault("timing", {})
        spent[scenario] = spent.get(scenario, 0) + seconds

    FULL = ("latency", "load", "down", "up", "ws", "sse")
    LIGHT = ("latency", "load")

    def run_scenario(self, phase, name, ctx, t, up, rnd):
        key = f"{phase}/{t.name}/{name}"
        if key in self.failures or (t.scenarios is not None and name not in t.scenarios):
            return
        started = time.monotonic()
        try:
            self.record(phase, t.name, rnd, getattr(self, f"s_{name}")(ctx, t, up))
        except Exception as e:  # a failing target is reported, not fatal to the run
            self.failures[key] = str(e)
            log(f"{key} failed: {e}")
        self.timing(name if phase == "main" else f"{name} ({phase})", time.monotonic() - started)

    def verify(self, ctx, t):
        """One checked transfer each way before measuring: the target must not corrupt bytes."""
        try:
            self.client(ctx, "down", t.port, "/big", 1, "verify")
            self.client(ctx, "up", t.port, BIG, 1)
            self.client(ctx, "ws-bulk", t.port, BIG, 256 * 1024, 1, "verify")
            return "ok"
        except Exception as e:
            return f"failed: {e}"

    def phase(self, phase, workers, scenarios, workdir):
        cfg = self.cfg
        proxy, load, upcpus = cpu_layout(workers, cfg.workers)
        if phase == "main":
            self.meta["cpus"] = {"proxy": proxy, "load": load, "upstream": upcpus}
        ctx = tg.Context(cfg.tools, cfg.launcher, workdir, workers, proxy, load, upcpus)
        up = None
        targets = []
        launcher = None
        if cfg.wanted("launcher"):
            if cfg.launcher.exists():
                launcher = tg.Launcher(ctx)
                try:
                    up = launcher.start()
                except RuntimeError as e:
                    self.notes.append(f"{phase}: launcher left out: {e}")
                    log(f"launcher left out: {e}")
                    launcher = None
            else:
                self.notes.append(f"launcher left out: {cfg.launcher} not built")
        if up is None:
            up = tg.Upstream.standalone(ctx)
        if cfg.wanted("direct"):
            targets.append(tg.Direct(up))
        if launcher:
            targets.append(launcher)
        others = [tg.Floor(ctx, name, up.port) for name in tg.available_floors(ctx)]
        others += [tg.Peer(ctx, name, up.port) for name in tg.available_peers()]
        for peer in others:
            if not cfg.wanted(peer.name):
                continue
            try:
                peer.start()
                targets.append(peer)
            except RuntimeError as e:
                self.notes.append(f"{phase}: {e}")
                log(str(e))
        log(f"phase {phase}: {workers} worker(s), proxy CPUs {proxy}, load {load}, upstream "
            f"{upcpus}; targets {', '.join(t.name for t in targets)}")
        try:
            if phase == "main":
                for t in targets:
                    self.meta.setdefault("verified", {})[t.name] = self.verify(ctx, t)
            for t in targets:  # warm-up, not recorded
                try:
                    self.wrk(ctx, t.port, 64, 1)
                except RuntimeError as e:
                    log(f"warm-up of {t.name}: {e}")
            for rnd in range(cfg.rounds):
                order = targets[rnd % len(targets):] + targets[:rnd % len(targets)]
                log(f"phase {phase}, round {rnd + 1}/{cfg.rounds}")
                for name in scenarios:
                    for t in order:
                        self.run_scenario(phase, name, ctx, t, up, rnd)
                    self.record_direct_bulk(phase, rnd)
        finally:
            for t in targets:
                t.stop()
            if launcher:
                launcher.stop()
            up.stop()
        return [t.name for t in targets]

    def head_parse(self):
        """The request-head parsing micro benchmark (Google Benchmark), pinned to one proxy CPU:
        nanoseconds per head and bytes per second, the median over repetitions."""
        tool = self.cfg.tools / "bench-head-parse"
        if not tool.exists():
            self.notes.append(f"head parsing not measured: {tool} missing")
            return
        cpu = cpu_layout(self.cfg.workers, self.cfg.workers)[0][0]
        reps = 1 if self.cfg.quick else 5
        argv = ["taskset", "-c", str(cpu), str(tool), "--benchmark_format=json",
                f"--benchmark_min_time={0.05 if self.cfg.quick else 0.3}",
                f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"]
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            runs = json.loads(p.stdout)["benchmarks"]
        except (subprocess.TimeoutExpired, ValueError, KeyError) as e:
            self.failures["head parse"] = str(e)[:300]
            return
        results = []
        for r in runs:
            if reps > 1 and r.get("aggregate_name") != "median":
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[r.get("time_unit", "ns")]
            results.append({"name": r["run_name"].split("/", 1)[-1],
                            "head_bytes": int(r["head_bytes"]),
                            "ns_per_head": r["cpu_time"] * scale,
                            "bytes_per_s": r["bytes_per_second"]})
        self.meta["head_parse"] = {"cpu": cpu, "repetitions": reps, "results": results}

    def front_alone(self, workdir):
        """The front server alone behind a 12-byte handler (bench-front-server) against nginx
        answering the same 12 bytes with `return 200` and the floor relay's answer mode (the
        floor of an HTTP server), on the same worker CPUs, rotating in every round: requests/s
        and CPU per request at 64 connections, p50 at 1."""
        cfg = self.cfg
        tool = cfg.tools / "bench-front-server"
        if not tool.exists():
            self.notes.append(f"front server alone not measured: {tool} missing")
            return
        proxy, load, _ = cpu_layout(cfg.workers, cfg.workers)
        ctx = tg.Context(cfg.tools, None, workdir, cfg.workers, proxy, load, [])
        d = Path(workdir) / "front-alone"
        d.mkdir()
        (d / "nginx.conf").write_text(f"""
worker_processes {cfg.workers};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:18011 backlog=65535;
    location / {{ return 200 "hello world\\n"; }}
  }}
}}
""")
        commands = {
            "front server": (18010, [str(tool), "127.0.0.1:18010"]),
            "nginx return 200": (18011, ["nginx", "-p", str(d), "-e", str(d / "error.log"),
                                         "-c", str(d / "nginx.conf"), "-g", "daemon off;"]),
        }
        floor = cfg.tools / "bench-floor-relay"
        if floor.exists():
            commands["floor server"] = (18012, [str(floor), "18012", "answer"])
        results = {name: {"rps64": [], "cpu_us": [], "p50_us": []} for name in commands}
        hz = os.sysconf("SC_CLK_TCK")
        for rnd in range(cfg.rounds):
            names = list(commands)
            for name in names[rnd % len(names):] + names[:rnd % len(names)]:
                port, argv = commands[name]
                g = tg.Group(["taskset", "-c", tg.cpu_list(proxy)] + argv, d, d / "output.log")
                try:
                    if not tg.wait_until(lambda: tg.http_get(port, "/small")[0] == 200, 15):
                        raise RuntimeError(f"{name} does not answer")
                    pids = [g.pid] + tg.children(g.pid)
                    r1 = self.wrk(ctx, port, 1, cfg.lat_s)
                    ticks0 = tg.cpu_ticks(pids)
                    r = self.wrk(ctx, port, 64, cfg.load_s)
                    ticks = tg.cpu_ticks(pids) - ticks0
                    results[name]["p50_us"].append(r1["p50_us"])
                    results[name]["rps64"].append(r["requests"] * 1e6 / r["duration_us"])
                    results[name]["cpu_us"].append(ticks / hz * 1e6 / r["requests"])
                except Exception as e:
                    self.failures[f"front alone/{name}"] = str(e)[:300]
                    log(f"front alone, {name}: {e}")
                finally:
                    g.stop()
        self.meta["front_alone"] = {"workers": cfg.workers, "results": results}

    def cold_start(self, workdir):
        """Exec to the first answer: the static C server alone (exec's floor), the floor relay
        starting it and probing it as the launcher must (at once, then 50 ms after a failed
        attempt), the same with a 0.1 ms pause, and the launcher starting it, without a host and
        with one (whose socket stamps "server-started"); batches alternate. The static server
        stamps its own start, its listen and its first accept (the probe's success), so each run
        also gives the starter's own stages, net of the probe's wait."""
        cfg = self.cfg
        d = Path(workdir) / "cold"
        d.mkdir()
        static = cfg.tools / "bench-static-server"
        shutil.copy(static, d / "user-server")
        proxy, _, _ = cpu_layout(cfg.workers, cfg.workers)
        runs = [("static", 18100, [static], "floor_ms", {}),
                ("launcher", tg.LAUNCHER_PORT, [cfg.launcher], "launcher_ms", {}),
                ("launcher, with a host", tg.LAUNCHER_PORT, [cfg.launcher], "launcher_host_ms",
                 {"mode": "coldstart-host"})]
        relay = cfg.tools / "bench-floor-relay"
        if relay.exists():
            # Dialling at once, it meets the 50 ms pause whenever the server is not listening
            # yet; with a 0.1 ms pause instead, the same start shows what the pause costs.
            runs[1:1] = [("floor relay", 18101, [relay, "launch", 18101], "floor_relay_ms", {}),
                         ("floor relay, 0.1 ms pause", 18102, [relay, "launch", 18102],
                          "floor_relay_short_pause_ms", {"FLOOR_PROBE_PAUSE_US": "100"})]
        results = {run[3]: [] for run in runs}
        # Per run, from exec: the user server's start, its listen, its first accept (the
        # starter's probe got through) and, with a host, the arrival of "server-started".
        stamps = {run[3]: {k: [] for k in ("child_start_ms", "listen_ms", "probe_ms",
                                           "started_ms")} for run in runs}
        for _ in range(cfg.cold_batches):
            for name, port, cmd, key, extra_env in runs:
                if f"cold/{name}" in self.failures:
                    continue
                extra_env = dict(extra_env)
                mode = extra_env.pop("mode", "coldstart")
                argv = ["taskset", "-c", tg.cpu_list(proxy), str(cfg.tools / "bench-client"),
                        mode, str(port), str(cfg.cold_batch), str(d),
                        *[str(c) for c in cmd]]
                env = {k: v for k, v in os.environ.items() if not k.startswith("KODARU_")}
                env["PORT"] = str(port)
                env.update(extra_env)
                try:
                    p = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)
                    data = json.loads(p.stdout.strip().splitlines()[-1])
                    if "error" in data:
                        raise RuntimeError(data["error"])
                    results[key].extend(data["ms"])
                    # Stamps are kept only where the run has all of them, aligned with "ms".
                    got = {k: data.get(k, []) for k in stamps[key]}
                    if len(got["child_start_ms"]) == len(data["ms"]):
                        for k, v in got.items():
                            stamps[key][k].extend(v)
                except Exception as e:
                    self.failures[f"cold/{name}"] = str(e)
                    log(f"cold start of {name} failed: {e}")
        if results["floor_ms"] and results["launcher_ms"]:
            self.meta["cold"] = {k: v for k, v in results.items() if v}
            self.meta["cold"]["stamps"] = {k: v for k, v in stamps.items()
                                           if v["child_start_ms"]}


def tool_versions(cfg):
    def first_line(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "not found"
    versions = {
        "nginx": first_line(["nginx", "-v"]).replace("nginx version: ", ""),
        "haproxy": first_line(["haproxy", "-v"]).split(" - ")[0],
        "caddy": first_line(["caddy", "version"]),
        "wrk": first_line(["wrk", "-v"]).split(" Copyright")[0],
    }
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h %s"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except OSError:
        commit = "unknown"
    versions["launcher"] = commit if cfg.launcher.exists() else "not built"
    return versions


def machine():
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = 0
    try:
        mem = int(Path("/proc/meminfo").read_text().split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    osname = "Linux"
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                osname = line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    return {"cpu": model, "cpus": len(os.sched_getaffinity(0)), "memory_mib": mem,
            "os": osname, "kernel": platform.release()}


def main():
    ensure_namespace()
    cfg = Config()
    tune_namespace()
    for tool in ("bench-upstream", "bench-client", "bench-static-server"):
        if not (cfg.tools / tool).exists():
            sys.exit(f"bench: {cfg.tools / tool} missing (build bench/ first, or `make bench`)")
    started = time.monotonic()
    bench = Bench(cfg)
    bench.meta.update(machine=machine(), versions=tool_versions(cfg), config=cfg.describe(),
                      quick=cfg.quick, rounds=cfg.rounds, workers=cfg.workers,
                      date=time.strftime("%Y-%m-%d %H:%M %Z"))
    log(f"{bench.meta['machine']}; {cfg.describe()}")
    workdir = tempfile.mkdtemp(prefix="kodaru-bench-")
    try:
        head_started = time.monotonic()
        bench.head_parse()
        bench.timing("head parse", time.monotonic() - head_started)
        front_started = time.monotonic()
        bench.front_alone(workdir)
        bench.timing("front alone", time.monotonic() - front_started)
        names = bench.phase("main", cfg.workers, Bench.FULL, workdir)
        bench.meta["targets"] = names
        bench.idle_phase(names, workdir)
        if cfg.workers != 1:
            bench.phase("one", 1, Bench.LIGHT, workdir)
        if "launcher" in names:
            cold_started = time.monotonic()
            bench.cold_start(workdir)
            bench.timing("cold start", time.monotonic() - cold_started)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    bench.meta["seconds"] = time.monotonic() - started
    cfg.out.mkdir(parents=True, exist_ok=True)
    data = {"meta": bench.meta, "samples": bench.samples, "failures": bench.failures,
            "notes": list(dict.fromkeys(bench.notes))}
    (cfg.out / "latest.json").write_text(json.dumps(data, indent=1) + "\n")
    report.write(data, cfg.out)
    spent = ", ".join(f"{k} {v:.0f}s" for k, v in bench.meta.get("timing", {}).items())
    log(f"done in {bench.meta['seconds']:.0f}s ({spent}): {cfg.out / 'latest.md'}")


if __name__ == "__main__":
    main()
