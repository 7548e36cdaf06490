#!/usr/bin/env python3
"""Prints the benchmark table from the results of one run of scripts/bench.sh.

Reads, from the results directory given as the only argument:
  <bench>.json          Google Benchmark output (repetitions as separate runs) of each benchmark binary
  memory.json, allocs.json
  cg-<what>-<n>.json    the run of a counting benchmark under callgrind, with its "ops" counter
  cg-<what>-<n>.out     that run's callgrind output
Every figure printed comes from these files; nothing is typed in by hand.
"""

import glob
import json
import os
import re
import statistics
import sys
from collections import Counter

RESULTS = sys.argv[1] if len(sys.argv) > 1 else "."

# ------------------------------------------------------------------------------------------------
# Google Benchmark results


def load(name):
    path = os.path.join(RESULTS, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        try:
            return json.load(f).get("benchmarks", [])
        except json.JSONDecodeError:
            return []


def runs(entries, name):
    """The repetitions (not the aggregates) of benchmark `name` (its name up to the first flag part)."""
    out = []
    for e in entries:
        if e.get("run_type", "iteration") != "iteration":
            continue
        base = re.sub(r"/(iterations|repeats|real_time|min_time|manual_time)[:/].*$|/(real_time|manual_time)$",
                      "", e.get("run_name", e.get("name", "")))
        if base == name:
            out.append(e)
    return out


def errors(entries, name):
    for e in runs(entries, name):
        if e.get("error_occurred"):
            return e.get("error_message", "failed")
    return None


def values(entries, name, counter):
    return [e[counter] for e in runs(entries, name) if not e.get("error_occurred") and counter in e]


def median(entries, name, counter):
    v = values(entries, name, counter)
    return statistics.median(v) if v else None


def spread(entries, name, counter):
    v = values(entries, name, counter)
    return (min(v), max(v)) if len(v) > 1 else None


# ------------------------------------------------------------------------------------------------
# callgrind output: instructions per object


def callgrind_objects(path):
    """Self cost (Ir) per object file, and the file's total."""
    names, cost = {}, Counter()
    current, skip_call_cost, total = None, False, None

    def name_of(spec):
        m = re.match(r"\((\d+)\)(?: (.*))?$", spec)
        if not m:
            return spec
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "?")

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current = name_of(line[3:])
            elif line.startswith("cob="):
                name_of(line[4:])  # defines a name; the current object stays
            elif line.startswith("calls="):
                skip_call_cost = True  # the next cost line is the call's inclusive cost
            elif line.startswith("totals:") or line.startswith("summary:"):
                if line.startswith("totals:"):
                    total = int(line.split()[1])
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip_call_cost:
                    skip_call_cost = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    cost[current] += int(fields[-1])
    if total is None:
        total = sum(cost.values())
    return cost, total


def counted(what):
    """Per-op instruction counts of every run of `what`, and the service's own share of the first."""
    per_op, own = [], None
    for out in sorted(glob.glob(os.path.join(RESULTS, "cg-%s-*.out" % what))):
        entries = load(os.path.basename(out)[:-4] + ".json")
        ops = [e["ops"] for e in entries if "ops" in e and not e.get("error_occurred")]
        if not ops or ops[0] <= 0:
            continue
        cost, total = callgrind_objects(out)
        per_op.append(total / ops[0])
        if own is None:
            own = sum(v for k, v in cost.items() if k and os.path.basename(k).startswith("libaudio.so")) / ops[0]
    return per_op, own


# ------------------------------------------------------------------------------------------------
# Formatting


def si(x, unit=""):
    if x is None:
        return "-"
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(x) >= div:
            return "%.3g %s%s" % (x / div, suffix, unit)
    return "%.3g %s" % (x, unit)


def fixed(x, fmt, unit=""):
    return "-" if x is None else (fmt % x) + unit


rows = []  # path, service, baseline, ratio, target, met


def verdict(ratio, rng, target, higher_better, reason):
    """"yes" when every repetition meets the target, "NO" when none does, "unstable" in between."""
    meets = (lambda x: x >= target) if higher_better else (lambda x: x <= target)
    lo, hi = rng if rng else (ratio, ratio)
    if meets(lo) and meets(hi):
        return "yes"
    if meets(lo) or meets(hi):
        return "unstable: the repetitions range from %.2f to %.2f, across the target" % (lo, hi)
    return "NO: " + reason()


def ratio_row(path, service, baseline, ratio, rng, target, reason, missing=None, higher_better=True):
    goal = (">= %.2f" if higher_better else "<= %.2f") % target
    if missing or ratio is None:
        rows.append((path, "-", "-", "-", goal, "not measured: %s" % (missing or "no result")))
        return
    r = "%.2f" % ratio + (" (%.2f-%.2f)" % rng if rng else "")
    rows.append((path, service, baseline, r, goal, verdict(ratio, rng, target, higher_better, reason)))


# ------------------------------------------------------------------------------------------------
# 1. The command path

cmd = load("command_path.json")
for kind, label in (("ts_scale", "AUD_TS_SCALE (apply: one store)"), ("spkr_ts", "AUD_SPKR_TS (apply: control file)")):
    name = "CommandPath/" + kind
    s, b = median(cmd, name, "service_per_s"), median(cmd, name, "baseline_per_s")
    r, cb = median(cmd, name, "ratio"), median(cmd, name, "callback_ratio")

    def why(cb=cb, s=s, b=b):
        us = (1e6 / s - 1e6 / b) if s and b else 0
        if cb is not None and cb >= 0.7:
            return ("the bus stand-in: +%.2f us/command; the service's callback on a bare delivery "
                    "thread reaches %.2f" % (us, cb))
        return "+%.2f us/command over the bare pipeline (service callback without the bus: %.2f)" % (us, cb or 0)

    ratio_row("command path, %s [commands/s]" % label, si(s, "/s"), si(b, "/s"), r, spread(cmd, name, "ratio"),
              0.70, why, errors(cmd, name))

# 2. Input-route forwarding

inr = load("inroute.json")
for n in (48, 384, 4096, 8192):
    name = "InRoute/%d" % n
    s, b, r = median(inr, name, "service_per_s"), median(inr, name, "raw_per_s"), median(inr, name, "ratio")

    def why(s=s, b=b):
        return "+%.2f us/block over nl_sendto alone (data callback, bus release)" % (1e6 / s - 1e6 / b)

    ratio_row("input route, %d-sample blocks [blocks/s]" % n, si(s, "/s"), si(b, "/s"), r,
              spread(inr, name, "ratio"), 0.90, why, errors(inr, name))

# 3. Output-route streaming

out = load("outroute.json")
for n in (1, 20):
    name = "OutRoute/%d" % n
    s, b = median(out, name, "service_samples_per_s"), median(out, name, "raw_samples_per_s")
    us_s, us_r = median(out, name, "service_us_per_packet"), median(out, name, "raw_us_per_packet")

    def why_rate(s=s, b=b):
        return "the service is slower than the raw loop by %.0f %%" % (100 * (1 - s / b))

    def why_cpu(us_s=us_s, us_r=us_r):
        return "+%.1f us of CPU per packet over the raw loop" % ((us_s or 0) - (us_r or 0))

    what = "1 route" if n == 1 else "%d routes" % n
    ratio_row("output routes, %s, as fast as the driver [samples/s]" % what, si(s, "/s"), si(b, "/s"),
              median(out, name, "ratio"), spread(out, name, "ratio"), 0.90, why_rate, errors(out, name))
    ratio_row("output routes, %s, CPU per second of audio [raw/service]" % what,
              fixed(median(out, name, "service_cpu_ms_per_audio_s"), "%.2f", " ms"),
              fixed(median(out, name, "raw_cpu_ms_per_audio_s"), "%.2f", " ms"),
              median(out, name, "cpu_ratio"), spread(out, name, "cpu_ratio"), 0.90, why_cpu, errors(out, name))

for n in (1, 5, 20):
    name = "OutRoutePaced/%d" % n
    sp, fp, rp = (median(out, name, k) for k in ("service_core_pct", "floor_core_pct", "raw_core_pct"))
    dp = median(out, name, "service_delivery_core_pct")
    us, fus = median(out, name, "service_us_per_packet"), median(out, name, "floor_us_per_packet")
    sw, fsw = median(out, name, "service_switches_per_packet"), median(out, name, "floor_switches_per_packet")

    wakes = median(out, name, "service_delivery_wakes_per_packet")

    def why_floor(us=us, fus=fus, sw=sw, fsw=fsw, rp=rp, wakes=wakes):
        return ("per packet %.1f us of CPU and %.2f context switches (%.2f of them the bus's delivery thread "
                "waking), the floor %.1f us and %.2f (raw loops: %.2f %% of a core)"
                % (us or 0, sw or 0, wakes or 0, fus or 0, fsw or 0, rp or 0))

    what = "1 route" if n == 1 else "%d routes" % n
    ratio_row("output routes, %s paced (8 ms), route tasks + bus delivery over the floor [%% of one core]" % what,
              fixed(sp, "%.2f", " %") + (" (delivery %.2f %%)" % dp if dp is not None else ""),
              fixed(fp, "%.2f", " %"), median(out, name, "floor_ratio"), spread(out, name, "floor_ratio"), 1.50,
              why_floor, errors(out, name), higher_better=False)

# ------------------------------------------------------------------------------------------------
# The table

header = ("path", "service", "baseline", "ratio (min-max)", "target", "met?")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header) - 1)]


def line(r):
    return " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(r[:-1])) + " | " + str(r[-1])


print(line(header))
print("-+-".join("-" * w for w in widths) + "-+-" + "-" * 4)
for r in rows:
    print(line(r))
print()
print("Ratios are service/baseline (for CPU time baseline/service): higher is better; the paced rows are")
print("the service's share of a core over the floor's (receive-only threads on the same frames): lower is")
print("better. Medians of the repetitions, their range in brackets; \"unstable\" where the range straddles")
print("the target. Service and baseline take turns within each repetition.")

# ------------------------------------------------------------------------------------------------
# Instruction counts


def fmt_counts(per_op):
    return ", ".join("%.1f" % v for v in per_op)


print()
print("Instructions (callgrind, user space only: the kernel's share of sockets and wake-ups is not in them)")
for what, label, unit, base, base_label in (
    ("cmd-service-ts_scale", "command path, AUD_TS_SCALE, send to applied", "per command",
     "cmd-baseline-ts_scale", "bare pipeline"),
    ("cmd-service-spkr_ts", "command path, AUD_SPKR_TS, send to applied", "per command",
     "cmd-baseline-spkr_ts", "bare pipeline"),
    ("stream-service", "streaming, 1 route, frame received to message delivered", "per sample",
     "stream-raw", "raw loop"),
):
    per_op, own = counted(what)
    base_op, _ = counted(base)
    if not per_op:
        print("  %s: not measured" % label)
        continue
    text = "  %s: %.1f %s (in libaudio.so itself %.1f)" % (label, statistics.median(per_op), unit, own or 0)
    if base_op:
        text += "; %s %.1f" % (base_label, statistics.median(base_op))
    text += "   [runs: %s" % fmt_counts(per_op)
    if base_op:
        text += "; %s" % fmt_counts(base_op)
    print(text + "]")

# ------------------------------------------------------------------------------------------------
# Allocations and memory

allocs = load("allocs.json")


def alloc(name):
    r = runs(allocs, name)
    if not r or r[0].get("error_occurred"):
        return None
    return r[0]


print()
print("Heap allocations in steady state (counted; put down to the innermost of our frames on the stack)")
c = alloc("Footprint/allocs/commands")
if c:
    print("  per command, send to applied, all threads: service %.2f, stand-ins (bus, queue) %.2f, other %.2f"
          % (c["service"], c["standin"], c["other"]))
b, rb = alloc("Footprint/allocs/blocks"), alloc("Footprint/allocs/raw_blocks")
if b:
    print("  per input block (384 samples), delivering thread: service %.2f, stand-ins (transport) %.2f%s"
          % (b["service"], b["standin"], "; raw nl_sendto loop: %.2f" % rb["standin"] if rb else ""))
t, d, rl = alloc("Footprint/allocs/route_tasks/20"), alloc("Footprint/allocs/delivery/20"), \
    alloc("Footprint/allocs/raw_loops/20")
if t:
    text = "  per packet, 20 routes: route tasks: service %.2f, stand-ins (bus send) %.2f" % (t["service"], t["standin"])
    if d:
        text += "; bus delivery thread: stand-ins %.2f" % d["standin"]
    if rl:
        text += "; raw loops: stand-ins %.2f" % rl["standin"]
    print(text)
for name in ("Footprint/allocs/commands", "Footprint/allocs/blocks", "Footprint/allocs/route_tasks/20"):
    e = errors(allocs, name)
    if e:
        print("  %s: not measured: %s" % (name, e))

mem = runs(load("memory.json"), "Footprint/memory/20")
if mem and not mem[0].get("error_occurred"):
    m = mem[0]
    print("  peak memory (VmHWM): service up %.1f MiB; with 20 routes streaming %.1f MiB (+%.0f KiB, %.0f KiB per route)"
          % (m["hwm_kb_service"] / 1024, m["hwm_kb_routes"] / 1024, m["hwm_kb_routes"] - m["hwm_kb_service"],
             (m["hwm_kb_routes"] - m["hwm_kb_service"]) / 20))
else:
    print("  peak memory: not measured")

# ------------------------------------------------------------------------------------------------
# Any other benchmark of bench/

others = sorted(set(glob.glob(os.path.join(RESULTS, "*.json"))) -
                {os.path.join(RESULTS, n) for n in ("command_path.json", "inroute.json", "outroute.json",
                                                     "memory.json", "allocs.json")} -
                set(glob.glob(os.path.join(RESULTS, "cg-*.json"))))
for path in others:
    entries = load(os.path.basename(path))
    names = []
    for e in entries:
        if e.get("run_type", "iteration") == "iteration" and e.get("run_name") not in names:
            names.append(e.get("run_name"))
    if not names:
        continue
    print()
    print("%s (medians)" % os.path.basename(path)[:-5])
    for n in names:
        rs = [e for e in entries if e.get("run_type", "iteration") == "iteration" and e.get("run_name") == n]
        if any(e.get("error_occurred") for e in rs):
            print("  %s: %s" % (n, rs[0].get("error_message", "failed")))
            continue
        t = statistics.median(e["real_time"] for e in rs)
        std = {"name", "run_name", "run_type", "family_index", "per_family_instance_index", "repetitions",
               "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
               "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message"}
        extra = []
        for k in rs[0]:
            if k not in std and isinstance(rs[0][k], (int, float)):
                extra.append("%s=%s" % (k, si(statistics.median(e[k] for e in rs))))
        print("  %s: %s %s  %s" % (n, si(t), rs[0].get("time_unit", "ns"), " ".join(extra)))
