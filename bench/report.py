"""Turns the samples of a bench run into results/latest.md (tables) and results/latest.png (chart):
medians over rounds with their spread, ratios to direct and to each peer, the team's targets."""

import statistics
from pathlib import Path

# key, label, unit, scale (raw value / scale = shown value), better, digits
ROWS = [
    ("lat_added_p50", "added latency p50, 1 connection", "us", 1, "low", 1),
    ("lat_added_p99", "added latency p99, 1 connection", "us", 1, "low", 1),
    ("p50_us", "latency p50, 1 connection", "us", 1, "low", 1),
    ("rps64", "requests/s, 64 connections", "k/s", 1e3, "high", 1),
    ("p99_64_us", "latency p99, 64 connections", "ms", 1e3, "low", 2),
    ("cpu_us", "proxy CPU per request", "us", 1, "low", 2),
    ("new_conns_per_1k", "new upstream connections per 1,000 requests", "", 1, "low", 2),
    ("down_mbps", "64 MiB body down", "MB/s", 1, "high", 0),
    ("up_mbps", "64 MiB body up", "MB/s", 1, "high", 0),
    ("ws1_rtt_s", "WebSocket round trips/s, 1 connection", "k/s", 1e3, "high", 1),
    ("ws64_rtt_s", "WebSocket round trips/s, 64 connections", "k/s", 1e3, "high", 1),
    ("wsbulk_mbps", "WebSocket 64 MiB echoed (each way)", "MB/s", 1, "high", 0),
    ("sse_added_p50", "event stream: added delay per event, p50", "us", 1, "low", 1),
    ("sse_p50_us", "event stream: delay per event, p50", "us", 1, "low", 1),
    ("rss_rest", "RSS at rest", "KiB", 1024, "low", 0),
    ("per_conn_2000", "RSS per idle connection, 2,000 held", "B", 1, "low", 0),
    ("per_conn_10000", "RSS per idle connection, 10,000 held", "B", 1, "low", 0),
    ("per_conn_500", "RSS per idle connection, 500 held", "B", 1, "low", 0),
]
ONE_WORKER_ROWS = ["lat_added_p50", "lat_added_p99", "rps64", "p99_64_us", "cpu_us",
                   "new_conns_per_1k"]
# Differences from direct: their spread is shown in their own unit, not in percent.
ADDED = {"lat_added_p50": "p50_us", "lat_added_p99": "p99_us", "sse_added_p50": "sse_p50_us"}
# Bulk figures taken in pairs with direct transfers: their samples key of per-pair ratios to
# direct (a list per round). Their ratio to direct is the median of those ratios.
PAIRED = {"down_mbps": "down_pair_ratios", "up_mbps": "up_pair_ratios",
          "wsbulk_mbps": "wsbulk_pair_ratios"}
PEER_ORDER = ["nginx", "nginx-cap2", "haproxy", "haproxy-cap2", "caddy", "caddy-cap2"]
FLOORS = ["floor", "floor-cap2"]


def derive(phase_samples):
    """Adds the per-round differences from direct (added latency and delay)."""
    out = dict(phase_samples)
    for added, base in ADDED.items():
        per_target = phase_samples.get(base, {})
        direct = per_target.get("direct")
        if not direct:
            continue
        out[added] = {}
        for target, values in per_target.items():
            if target == "direct":
                continue
            out[added][target] = [v - d if v is not None and d is not None else None
                                  for v, d in zip(values, direct)]
    return out


def summary(values):
    """(median, min, max) of the recorded values, or None when there are none."""
    vals = [v for v in values or [] if v is not None]
    if not vals:
        return None
    return statistics.median(vals), min(vals), max(vals)


def cell(key, s, scale, digits):
    if s is None:
        return "n/a"
    med, lo, hi = (x / scale for x in s)
    text = f"{med:,.{digits}f}"
    if hi > lo:
        if key in ADDED or med == 0:
            text += f" ±{(hi - lo) / 2:,.{digits}f}"
        else:
            text += f" ±{(hi - lo) / 2 / abs(med) * 100:.0f}%"
    return text


def ordered_targets(names):
    order = ["direct", "launcher"] + FLOORS + PEER_ORDER
    return [n for n in order if n in names] + sorted(n for n in names if n not in order)


def metric_table(samples, keys, targets):
    lines = ["| metric | " + " | ".join(targets) + " |",
             "|---|" + "---:|" * len(targets)]
    for key, label, unit, scale, better, digits in ROWS:
        if key not in keys or key not in samples:
            continue
        per_target = samples[key]
        if not any(summary(per_target.get(t)) for t in targets):
            continue
        cells = [cell(key, summary(per_target.get(t)), scale, digits) for t in targets]
        arrow = "lower is better" if better == "low" else "higher is better"
        unit_text = f" ({unit})" if unit else ""
        lines.append(f"| {label}{unit_text}, {arrow} | " + " | ".join(cells) + " |")
    return lines


def med(samples, key, target):
    s = summary(samples.get(key, {}).get(target))
    return s[0] if s else None


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def ratio_text(r):
    if r is None:
        return "n/a"
    return "<0.01x" if 0 <= r < 0.005 else f"{r:.2f}x"


def pair_ratios(samples, key, target):
    """Every per-pair ratio to direct of a paired figure, all rounds together."""
    rounds = samples.get(PAIRED.get(key), {}).get(target) or []
    return [r for per_round in rounds if per_round for r in per_round]


def to_direct(samples, key, target):
    """A target's figure against direct's: for paired bulk figures the median of the per-pair
    ratios, which the rest of a shared machine moves far less than rates taken seconds apart;
    otherwise the ratio of the medians."""
    if key in PAIRED:
        pairs = pair_ratios(samples, key, target)
        if pairs:
            return statistics.median(pairs)
    return ratio(med(samples, key, target), med(samples, key, "direct"))


def to_direct_text(samples, key, target):
    """to_direct with, for paired figures, ± half the interquartile range of the per-pair ratios
    in percent: one pair that a burst of other work hit moves neither the median nor this."""
    r = to_direct(samples, key, target)
    pairs = pair_ratios(samples, key, target) if key in PAIRED else []
    text = ratio_text(r)
    if r and len(pairs) > 1:
        q1, _, q3 = statistics.quantiles(pairs, n=4, method="inclusive")
        text += f" ±{(q3 - q1) / 2 / r * 100:.0f}%"
    return text


def against(samples, key, subject, other):
    """subject's figure against other's: for paired bulk figures the ratio of their paired ratios
    to direct (each taken next to a direct transfer), otherwise the ratio of the medians."""
    if other == "direct":
        return to_direct(samples, key, subject)
    if key in PAIRED and pair_ratios(samples, key, subject) and pair_ratios(samples, key, other):
        return ratio(to_direct(samples, key, subject), to_direct(samples, key, other))
    return ratio(med(samples, key, subject), med(samples, key, other))


def ratio_table(samples, subject, others):
    """Medians of `subject` divided by those of each of `others`."""
    lines = ["| metric | " + " | ".join(f"{subject} / {o}" for o in others) + " |",
             "|---|" + "---:|" * len(others)]
    for key, label, unit, scale, better, digits in ROWS:
        if key not in samples or key in ("p50_us", "sse_p50_us"):
            continue
        if med(samples, key, subject) is None:
            continue
        cells = []
        for o in others:
            if key in ADDED and o == "direct":
                cells.append("-")
            else:
                cells.append(ratio_text(against(samples, key, subject, o)))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def targets_table(samples, cold, front=None):
    """The team's targets: the launcher's figure, whether it is met, and what the floor relay
    reaches on the same measure in the same run (the floor with the capped pool for the figures
    that the idle cap moves)."""
    def val(key, target):
        return med(samples, key, target)

    rows = []

    def add(goal, measured, ok, floor):
        met = "n/a" if ok is None else ("yes" if ok else "no")
        rows.append(f"| {goal} | {measured} | {met} | {floor} |")

    def floor_ratio(key, other, what):
        parts = []
        for name in FLOORS:
            r = against(samples, key, name, other)
            if r is not None:
                text = to_direct_text(samples, key, name) if other == "direct" else ratio_text(r)
                parts.append(f"{name}: {text} {what}")
        return "; ".join(parts) or "n/a"

    def ratio_goal(goal, key, other, limit, at_most, what):
        r = against(samples, key, "launcher", other)
        ok = None if r is None else (r <= limit if at_most else r >= limit)
        text = to_direct_text(samples, key, "launcher") if other == "direct" else ratio_text(r)
        add(goal, text, ok, floor_ratio(key, other, what))

    def us(v):
        return "n/a" if v is None else f"{v:.1f} us"

    r = ratio(val("lat_added_p50", "launcher"), val("lat_added_p50", "nginx"))
    ok = None if r is None else r <= 0.7
    add("added p50 latency at 1 connection <= 0.7x nginx's",
        f"{ratio_text(r)} ({us(val('lat_added_p50', 'launcher'))})", ok,
        f"floor: {ratio_text(ratio(val('lat_added_p50', 'floor'), val('lat_added_p50', 'nginx')))}"
        f" nginx ({us(val('lat_added_p50', 'floor'))}; nginx {us(val('lat_added_p50', 'nginx'))})"
        if val("lat_added_p50", "floor") is not None else "n/a")
    ratio_goal("requests/s at 64 connections >= 1.2x nginx", "rps64", "nginx", 1.2, False,
               "nginx")
    ratio_goal("requests/s at 64 connections >= 1.0x HAProxy", "rps64", "haproxy", 1.0, False,
               "HAProxy")
    ratio_goal("CPU per request <= 0.8x HAProxy's", "cpu_us", "haproxy", 0.8, True, "HAProxy's")
    ratio_goal("64 MiB body down >= 0.9x direct", "down_mbps", "direct", 0.9, False, "direct")
    ratio_goal("64 MiB body up >= 0.9x direct", "up_mbps", "direct", 0.9, False, "direct")
    ratio_goal("WebSocket relay (64 MiB echoed) >= 0.9x direct", "wsbulk_mbps", "direct", 0.9,
               False, "direct")
    ratio_goal("WebSocket round trips, 1 connection >= 0.9x direct", "ws1_rtt_s", "direct", 0.9,
               False, "direct")
    ratio_goal("WebSocket round trips, 64 connections >= 0.9x direct", "ws64_rtt_s", "direct",
               0.9, False, "direct")
    for n in (2000, 10000):
        v = val(f"per_conn_{n}", "launcher")
        add(f"RSS per idle connection ({n:,} held) <= 1 KiB",
            "n/a" if v is None else f"{v:,.0f} B", None if v is None else v <= 1024,
            "not measured")
    v = val("rss_rest", "launcher")
    add("RSS at rest <= 4 MiB", "n/a" if v is None else f"{v / 1048576:.2f} MiB",
        None if v is None else v <= 4 << 20, "not measured")
    if cold:
        base = statistics.median(cold["floor_ms"])
        over = statistics.median(cold["launcher_ms"]) - base
        relay = cold.get("floor_relay_ms")
        short = cold.get("floor_relay_short_pause_ms")
        floor = (f"floor relay with the same probe: {statistics.median(relay) - base:.2f} ms"
                 if relay else "n/a")
        if short:
            floor += f"; with a 0.1 ms pause: {statistics.median(short) - base:.2f} ms"
        add("start-up overhead <= 2 ms", f"{over:.2f} ms", over <= 2, floor)
        own = cold_stages(cold)
        if own and own.get("launcher_host_ms", {}).get("own") is not None:
            v = own["launcher_host_ms"]["own"]
            fl = own.get("floor_relay_ms", {}).get("spawn")
            add("start-up overhead net of the probe's wait (exec to spawn + probe's success to "
                "\"server-started\", stamped by the host) <= 2 ms", f"{v:.2f} ms", v <= 2,
                "n/a" if fl is None else f"floor relay's exec to spawn: {fl:.2f} ms")
    else:
        add("start-up overhead <= 2 ms", "n/a", None, "n/a")
    v = val("sse_added_p50", "launcher")
    add("event stream <= 50 us added per event (p50)", us(v), None if v is None else v <= 50,
        "n/a" if val("sse_added_p50", "floor") is None
        else f"floor: {us(val('sse_added_p50', 'floor'))}")
    if front and len(front["results"]) > 1:
        res = front["results"]
        names = list(res)

        def fmid(name, key):
            vals = [x for x in res.get(name, {}).get(key, []) if x is not None]
            return statistics.median(vals) if vals else None

        floor = "floor server" if "floor server" in res else None
        for key, goal, limit, at_most in (
                ("rps64", "front server alone: requests/s >= 1.2x nginx `return 200`", 1.2, False),
                ("cpu_us", "front server alone: CPU per request <= 0.8x nginx's", 0.8, True)):
            r = ratio(fmid(names[0], key), fmid(names[1], key))
            ok = None if r is None else (r <= limit if at_most else r >= limit)
            fr = ratio(fmid(floor, key), fmid(names[1], key)) if floor else None
            add(goal, ratio_text(r), ok,
                f"floor server: {ratio_text(fr)} nginx" if floor else "n/a")
    return (["| target | launcher | met | floor relay, same run |", "|---|---:|:---:|---|"] +
            rows)


def cold_stages(cold):
    """Per starter, medians over runs (ms) of its stages, from the static server's stamps and the
    host's: "spawn" is exec to the user server's start less the static server's own exec to
    start (the starter's work before it spawns, and the spawn); "own" adds the probe's success
    to "server-started" (the two medians added), which is the starter's own start-up work net
    of the probe's wait."""
    stamps = cold.get("stamps", {})
    base = stamps.get("floor_ms", {}).get("child_start_ms")
    if not base:
        return {}
    base_start = statistics.median(base)
    out = {}
    for key, st in stamps.items():
        if key == "floor_ms" or not st["child_start_ms"]:
            continue
        runs = list(zip(st["child_start_ms"], st["listen_ms"], st["probe_ms"], cold[key]))
        med = lambda vals: statistics.median(vals) if vals else None
        r = {"spawn": med([c - base_start for c, _, _, _ in runs]),
             "child": med([l - c for c, l, _, _ in runs]),
             "wait": med([p - l for _, l, p, _ in runs]),
             "answer": med([a - p for _, _, p, a in runs])}
        if len(st["started_ms"]) == len(runs):
            r["started"] = med([s - p for (_, _, p, _), s in zip(runs, st["started_ms"])])
            # The two rows added, as the table shows them.
            r["own"] = r["spawn"] + r["started"]
        out[key] = r
    return out


def cold_table(cold):
    lines = ["| exec to first answer | median (ms) | min | max | runs |",
             "|---|---:|---:|---:|---:|"]
    rows = (("static C server (floor)", "floor_ms"),
            ("floor relay + static C server (same probe)", "floor_relay_ms"),
            ("floor relay + static C server, 0.1 ms pause", "floor_relay_short_pause_ms"),
            ("launcher + static C server", "launcher_ms"),
            ("launcher + static C server, with a host", "launcher_host_ms"))
    for name, key in rows:
        v = cold.get(key)
        if not v:
            continue
        lines.append(f"| {name} | {statistics.median(v):.2f} | {min(v):.2f} | {max(v):.2f} | "
                     f"{len(v)} |")
    base = statistics.median(cold["floor_ms"])
    for name, key in (("floor relay's overhead", "floor_relay_ms"),
                      ("floor relay's overhead, 0.1 ms pause", "floor_relay_short_pause_ms"),
                      ("launcher's overhead", "launcher_ms"),
                      ("launcher's overhead, with a host", "launcher_host_ms")):
        if cold.get(key):
            lines.append(f"| {name} | {statistics.median(cold[key]) - base:.2f} | | | |")
    stages = cold_stages(cold)
    if stages:
        names = {"floor_relay_ms": "floor relay", "floor_relay_short_pause_ms":
                 "floor relay, 0.1 ms pause", "launcher_ms": "launcher",
                 "launcher_host_ms": "launcher, with a host"}
        keys = [k for k in names if k in stages]
        cell = lambda v: "n/a" if v is None else f"{v:.2f}"
        lines += ["", "Stages of the same runs, from the static server's own stamps (its start, its "
                  "listen, its first accept: the starter's probe getting through) and the host's "
                  "(\"server-started\" come whole on its socket); medians over runs, ms:", "",
                  "| stage | " + " | ".join(names[k] for k in keys) + " |",
                  "|---|" + "---:|" * len(keys)]
        for label, field in (
                ("exec to spawn: exec to the user server's start, less the static server's own",
                 "spawn"),
                ("the user server's own start: its start to its listen", "child"),
                ("the probe's wait: the user server's listen to the probe's success", "wait"),
                ("the probe's success to \"server-started\" (host-stamped)", "started"),
                ("the probe's success to the first answer", "answer"),
                ("**launcher's own start-up work, net of the probe's wait**: exec to spawn + the "
                 "probe's success to \"server-started\"", "own")):
            lines.append(f"| {label} | " +
                         " | ".join(cell(stages[k].get(field)) for k in keys) + " |")
    return lines


def head_parse_table(heads):
    reps = heads["repetitions"]
    lines = [f"End of the head found, then the head parsed into a request, on CPU {heads['cpu']} "
             f"(bench/tools/head_parse_bench.cpp; "
             f"{'median of ' + str(reps) + ' repetitions' if reps > 1 else 'one repetition'}).",
             "",
             "| head | bytes | ns per head | MB/s |",
             "|---|---:|---:|---:|"]
    for r in heads["results"]:
        lines.append(f"| {r['name'].replace('_', ' ')} | {r['head_bytes']:,} | "
                     f"{r['ns_per_head']:,.0f} | {r['bytes_per_s'] / 1e6:,.1f} |")
    return lines


def front_alone_table(front):
    res = front["results"]
    names = list(res)
    ours, peer = names[0], names[1]
    floor = names[2] if len(names) > 2 else None

    def mid(name, key):
        vals = [v for v in res[name][key] if v is not None]
        return statistics.median(vals) if vals else None

    shown = [ours, peer] + ([floor] if floor else [])
    ratios = [(ours, peer)] + ([(floor, peer)] if floor else [])
    lines = [f"The front server alone (bench/tools/front_server.cpp, a handler answering 12 bytes) "
             f"against nginx answering the same 12 bytes with `return 200`"
             + (" and the floor relay answering them from its event loop (`answer` mode, a "
                "fixed 77-byte answer, the floor of an HTTP server)" if floor else "")
             + f", {front['workers']} worker(s) each on the same CPUs, rotating in every round; "
             "medians.",
             "",
             "| metric | " + " | ".join(shown) + " | "
             + " | ".join(f"{a} / {b}" for a, b in ratios) + " |",
             "|---|" + "---:|" * (len(shown) + len(ratios))]
    for key, label, fmt in (("rps64", "requests/s, 64 connections (k/s)", "{:,.1f}"),
                            ("cpu_us", "CPU per request, 64 connections (us)", "{:,.2f}"),
                            ("p50_us", "latency p50, 1 connection (us)", "{:,.0f}")):
        scale = 1e-3 if key == "rps64" else 1
        cells = []
        for name in shown:
            x = mid(name, key)
            cells.append(fmt.format(x * scale) if x is not None else "n/a")
        for a, b in ratios:
            x, y = mid(a, key), mid(b, key)
            cells.append(f"{x / y:.2f}x" if x is not None and y else "n/a")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def write_chart(samples, targets, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    panels = ["lat_added_p50", "rps64", "cpu_us", "new_conns_per_1k", "down_mbps", "up_mbps",
              "ws64_rtt_s", "wsbulk_mbps", "sse_added_p50", "per_conn_10000"]
    rows = {r[0]: r for r in ROWS}
    panels = [p for p in panels if p in samples]
    if not panels:
        return False
    cols = 5
    nrows = (len(panels) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(20, 4.2 * nrows), squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.axis("off")
    for ax, key in zip(axes.flat, panels):
        _, label, unit, scale, better, _ = rows[key]
        names, meds, lo, hi = [], [], [], []
        for t in targets:
            s = summary(samples[key].get(t))
            if s is None:
                continue
            names.append(t)
            m, a, b = (x / scale for x in s)
            meds.append(m)
            lo.append(m - a)
            hi.append(b - m)
        colors = ["#d62728" if n == "launcher" else "#7f7f7f" if n == "direct"
                  else "#2ca02c" if n in FLOORS else "#1f77b4" for n in names]
        ax.bar(range(len(names)), meds, yerr=[lo, hi], color=colors, capsize=3)
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, rotation=45, ha="right", fontsize=8)
        # One far-off peer would flatten every other bar: such panels get a log scale.
        log_scale = meds and min(meds) > 0 and max(meds) / min(meds) > 20
        if log_scale:
            ax.set_yscale("log")
        ax.set_title(f"{label}\n({unit + ', ' if unit else ''}"
                     f"{'lower' if better == 'low' else 'higher'} is better"
                     f"{', log scale' if log_scale else ''})", fontsize=9)
        ax.grid(axis="y", alpha=0.3)
    fig.suptitle("kodaru-launcher against direct access and peer proxies "
                 "(median over rounds, bars: min-max)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return True


def write(data, out_dir):
    out_dir = Path(out_dir)
    meta = data["meta"]
    main = derive(data["samples"].get("main", {}))
    one = derive(data["samples"].get("one", {}))
    targets = ordered_targets(set(meta.get("targets", [])))
    peers = [t for t in targets if t not in ("direct", "launcher")]
    cold = meta.get("cold")
    m = meta["machine"]
    v = meta["versions"]
    cpus = meta.get("cpus", {})
    kind = ("quick smoke run (BENCH_QUICK=1), figures are rough" if meta["quick"]
            else "full run")
    lines = [
        "# Benchmark results",
        "",
        f"{meta['date']}; {kind}; took {meta['seconds'] / 60:.1f} min.",
        "",
        f"Machine: {m['cpu']}, {m['cpus']} CPUs, {m['memory_mib']:,} MiB, {m['os']}, "
        f"kernel {m['kernel']}. Proxy CPUs {cpus.get('proxy')}, load generator "
        f"{cpus.get('load')}, upstream {cpus.get('upstream')}.",
        "",
        f"Versions: launcher {v['launcher']}; {v['nginx']}; {v['haproxy']}; caddy {v['caddy']}; "
        f"{v['wrk']}.",
        "",
        f"Runs: {meta['config']}. Cells: median over rounds, ± half the range "
        "(in percent, or in the metric's unit for differences from direct).",
        "",
    ]
    if "launcher" not in targets:
        lines += ["**The launcher was not measured in this run** (see the notes below); the "
                  "tables show the peers only.", ""]
    lines += [f"## {meta['workers']} worker(s) per proxy", ""]
    lines += metric_table(main, [r[0] for r in ROWS], targets) + [""]
    verified = meta.get("verified", {})
    if verified:
        lines += ["Bytes checked before measuring (64 MiB down, 64 MiB up, 64 MiB WebSocket "
                  "echo): " + "; ".join(f"{t} {verified[t]}" for t in targets if t in verified),
                  ""]
    lines += ["## Ratios to direct", ""]
    thr = ["rps64", "down_mbps", "up_mbps", "ws1_rtt_s", "ws64_rtt_s", "wsbulk_mbps"]
    hdr = ["| metric | " + " | ".join(f"{t}" for t in targets if t != "direct") + " |",
           "|---|" + "---:|" * (len(targets) - 1)]
    body = []
    for key, label, *_ in ROWS:
        if key in thr and key in main and any(to_direct(main, key, t) is not None
                                              for t in targets):
            body.append(f"| {label} | " + " | ".join(
                to_direct_text(main, key, t) for t in targets if t != "direct") + " |")
    lines += hdr + body + [""]
    if any(k in main for k in PAIRED.values()):
        lines += ["Bulk rows (64 MiB down and up, WebSocket 64 MiB echoed): the median of the "
                  "per-pair ratios, each transfer through the target against a direct transfer "
                  "taken right next to it, ± half their interquartile range; other rows: the target's "
                  "median over direct's.", ""]
    if "launcher" in targets:
        lines += ["## Launcher against each peer (launcher's median / peer's median)", ""]
        lines += ratio_table(main, "launcher", peers) + [""]
        lines += ["## Targets (reported, not asserted)", ""]
        lines += targets_table(main, cold, meta.get("front_alone")) + [""]
    if one:
        one_targets = ordered_targets(set(t for per in one.values() for t in per))
        lines += ["## 1 worker per proxy", ""]
        lines += metric_table(one, ONE_WORKER_ROWS, one_targets) + [""]
    if cold:
        lines += ["## Cold start", ""]
        lines += cold_table(cold) + [""]
    front = meta.get("front_alone")
    if front:
        lines += ["## Front server alone", ""]
        lines += front_alone_table(front) + [""]
    heads = meta.get("head_parse")
    if heads:
        lines += ["## Request head parsing", ""]
        lines += head_parse_table(heads) + [""]
    lines += [
        "## What is measured",
        "",
        "- Every target forwards to the same upstream (bench/tools/upstream.cpp, an epoll server "
        "with as many threads as it has CPUs); the launcher starts it as its `./user-server`, "
        "which records its port so that direct access and the peers use that same process.",
        "- Peers run with as many workers as the launcher has CPUs (nginx worker processes, "
        "HAProxy threads, Caddy's GOMAXPROCS), pinned to the same CPUs; each once with its usual "
        "idle upstream connections (nginx `keepalive 32` per worker, HAProxy's and Caddy's "
        "defaults) and once (`-cap2`) with at most 2 idle upstream connections in all. nginx "
        "streams both ways (`proxy_buffering off`, `proxy_request_buffering off`), as the "
        "launcher does; with its default response buffering it moved the 64 MiB body about a "
        "third faster in a spot check. HAProxy runs without `option http-no-delay`, its usual "
        "set-up: it then holds small event-stream writes back for tens of milliseconds (with the "
        "option, a few hundred microseconds in a spot check).",
        "- Latency and requests/s: wrk on a 12-byte body; added latency is the target's "
        "percentile minus direct's in the same round. CPU per request: utime+stime of the "
        "proxy's processes over the 64-connection run, divided by the requests answered. New "
        "upstream connections: connections the upstream accepted during that run.",
        "- 64 MiB bodies: one keep-alive connection, timed from the request to the last byte of "
        "the answer; the upload is checked byte for byte by the upstream. Taken in pairs: "
        "each transfer through a target runs right next to one straight to the upstream "
        "(direct) on a keep-alive connection of its own, the order within a pair alternating, "
        "after one uncounted warm-up pair; so both meet the same load from the rest of the "
        "machine, milliseconds apart rather than seconds. A target's ratio to direct is the "
        "median of its per-pair ratios (± half their interquartile range in the ratio tables), "
        "and the launcher's ratio to a peer on these rows is the ratio of their two ratios to "
        "direct. "
        "MB/s cells: a target's median per round, then the median over rounds; direct's per "
        "round is the median of its transfers in all of that round's pairs.",
        "- WebSocket: round trips of a 32-byte binary message, one in flight per connection; "
        "the bulk figure is 64 MiB sent in 256 KiB frames while the echo is read, so 64 MiB "
        "cross the proxy in each direction and MB/s counts one direction; each transfer on a "
        "WebSocket of its own (the handshake untimed), paired with a direct one as the 64 MiB "
        "bodies are. Client frames carry a zero masking key, so neither end spends time on "
        "XOR; proxies relay the bytes unread.",
        "- Event stream: the upstream writes one event per millisecond stamped with the "
        "monotonic clock; the client takes its own clock on arrival; the first events (warm-up) "
        "are left out.",
        "- RSS: private pages of the proxy's processes plus their shared pages once "
        "(/proc/PID/smaps_rollup), at rest after one request, and with N idle keep-alive "
        "connections that each carried one request; per connection = growth / N. Each count is "
        "measured on freshly started processes (heaps and pools keep what an earlier test grew). "
        "nginx allocates its connection table up front (`worker_connections 16384`, to hold "
        "10,000), so that cost is in its RSS at rest rather than per connection.",
        "- Cold start: from posix_spawn to the first complete 200 answer, polling every 50 us; "
        "the floor is exec'ing the static C server itself. The floor relay's start-up takes a "
        "free port, spawns the same server and dials it at once and again 50 ms after each "
        "failed attempt, as the launcher's probe must, then listens; dialling at once, it "
        "meets the pause whenever the server does not listen yet, and a first attempt that "
        "comes later may find it listening (a race, which the launcher's figure depends on "
        "too). The same with a 0.1 ms pause, not the launcher's, shows what the pause costs. "
        "The static server stamps (monotonic clock) its start, its listen and its first accept, "
        "the starter's probe getting through; a run of the launcher with a host socket has the "
        "host stamp \"server-started\". Exec to spawn is exec to the user server's start less "
        "the static server's own exec to start; with the probe's success to "
        "\"server-started\" added, it is the launcher's own start-up work net of the probe's "
        "wait.",
        "- Floor relay (bench/tools/floor_relay.c; `floor`, `floor-cap2`): a measuring stick, "
        "not a proxy, on the proxy's CPUs. An edge-triggered epoll loop per CPU reads a request "
        "head whole, scans it only for its framing (Content-Length, chunked, Connection: close) "
        "and writes head and body to the upstream unchanged, then scans the answer's head for "
        "its status and framing and passes the bytes back: a request and an answer that each "
        "came whole in one read take one recv and one send each way; after a 101 the loop "
        "relays bytes both ways unread (splice once a read fills its 256 KiB buffer); anything "
        "that streams (a large body either way, a chunked body, 1xx) moves the connection to a "
        "thread of its own with blocking calls (splice for Content-Length bodies). It rewrites "
        "no field (no X-Forwarded-*, no hop-by-hop fields dropped, no prefix or internal "
        "headers stripped), validates nothing, answers no error, gzips nothing, keeps no "
        "time-outs, serves no health ping and reports nothing to a host. `floor` keeps one "
        "upstream connection per client connection; `floor-cap2` shares them and keeps at most "
        "two idle, as the launcher must, and runs the 64-connection load only. Its figures say "
        "what a plain relay reaches on these CPUs in the same run, not what is impossible; the "
        "launcher's distance from them is the price of its design plus the work the floor "
        "leaves out.",
        "",
    ]
    timing = meta.get("timing")
    if timing:
        lines += ["Time spent: " + ", ".join(f"{k} {v:.0f}s" for k, v in timing.items()) + ".",
                  ""]
    if data.get("failures"):
        lines += ["## Failures", ""]
        lines += [f"- {k}: {t}" for k, t in sorted(data["failures"].items())] + [""]
    if data.get("notes"):
        lines += ["## Notes", ""]
        lines += [f"- {n}" for n in data["notes"]] + [""]
    if write_chart(main, targets, out_dir / "latest.png"):
        lines += ["![benchmark chart](latest.png)", ""]
    (out_dir / "latest.md").write_text("\n".join(lines))
