#!/usr/bin/env python3
"""Prints the benchmark table from the results of one run of scripts/bench.sh.

Reads, from the results directory given as the only argument:
  <bench>.json          Google Benchmark output (repetitions as separate runs) of each benchmark binary
  memory.json, allocs.json
  cg-<what>-<n>.json    a counted loop's run under callgrind: {"ops": operations counted}
  cg-<what>-<n>.out     that run's callgrind output
  ppc-<what>-<n>.json   the same loop's run under qemu-ppc (PowerPC, Release build)
  ppc-<what>-<n>.counts.json  the counting plugin's totals of that run, per class of code, inside and
                        outside the bus's send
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


# The bus's send, whose calls the service's streaming figure leaves out (the bus's copy and bookkeeping,
# and the client's callback where the bus runs it on the sender's thread).
BUS_SEND = re.compile(r"::send\(DispatcherHdr const\*, int\)")


def class_of(path):
    """The class of code an object file belongs to (as bench/count/instruction_count.cpp classifies)."""
    name = os.path.basename(path or "")
    if name.startswith("libaudio.so"):
        return "service"
    if name.startswith("libaudio_platform.so"):
        return "stand-ins"
    if name.startswith("libc.so"):
        return "libc"
    if name.startswith(("libstdc++", "libgcc_s", "libm.so", "ld", "linux-vdso", "libatomic")):
        return "runtime"
    if name == "instruction_count":
        return "program"
    return "other"


def callgrind_counts(path):
    """Self cost (Ir) per class of code, the inclusive cost of the calls into the bus's send, the total."""
    names = {"ob": {}, "fn": {}}
    cost, send = Counter(), 0
    current_ob, current_fn, callee = None, None, None
    call_cost = False
    total = None

    def name_of(kind, spec):
        m = re.match(r"\((\d+)\)(?: (.*))?$", spec)
        if not m:
            return spec
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current_ob = name_of("ob", line[3:])
            elif line.startswith("cob="):
                name_of("ob", line[4:])
            elif line.startswith("fn="):
                current_fn = name_of("fn", line[3:])
            elif line.startswith("cfn="):
                callee = name_of("fn", line[4:])
            elif line.startswith("calls="):
                call_cost = True  # the next cost line is the call's inclusive cost
            elif line.startswith("totals:"):
                total = int(line.split()[1])
            elif line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                if call_cost:
                    call_cost = False
                    if len(fields) >= 2 and callee and BUS_SEND.search(callee) and not BUS_SEND.search(current_fn or ""):
                        send += int(fields[-1])
                    continue
                if len(fields) >= 2:
                    cost[class_of(current_ob)] += int(fields[-1])
    if total is None:
        total = sum(cost.values())
    return cost, send, total


def ops_of(path):
    try:
        with open(path) as f:
            ops = json.load(f).get("ops")
    except (OSError, ValueError):
        return None
    return ops if ops and ops > 0 else None


def counted_x86(what):
    """Per run of `what` under callgrind: (total, outside the bus's send, classes per op) per operation."""
    out = []
    for path in sorted(glob.glob(os.path.join(RESULTS, "cg-%s-*.out" % what))):
        ops = ops_of(path[:-4] + ".json")
        if not ops:
            continue
        cost, send, total = callgrind_counts(path)
        out.append({"total": total / ops, "outside": (total - send) / ops, "send": send / ops,
                    "classes": {k: v / ops for k, v in cost.items()}})
    return out


def counted_ppc(what):
    """Per run of `what` under qemu-ppc with the counting plugin, as counted_x86."""
    out = []
    for path in sorted(glob.glob(os.path.join(RESULTS, "ppc-%s-*.counts.json" % what))):
        base = path[:-len(".counts.json")]
        ops = ops_of(base + ".json")
        if not ops:
            continue
        try:
            with open(base + ".json") as f:
                classes = json.load(f)["classes"]
            with open(path) as f:
                c = json.load(f)
        except (OSError, ValueError, KeyError):
            continue
        outside, inside = sum(c["outside"]), sum(c["inside"])
        out.append({"total": (outside + inside) / ops, "outside": outside / ops, "send": inside / ops,
                    "classes": {classes[i]: (c["outside"][i] + c["inside"][i]) / ops for i in range(len(classes))},
                    "outside_classes": {classes[i]: c["outside"][i] / ops for i in range(len(classes))}})
    return out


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
#
# A loaded machine changes what streaming costs in time: wake-ups, copies and the bus stand-in's locks
# (contended more often when their holders are preempted) all take longer, and the ratios over the raw
# loop or the floor move with it (20 paced routes: 1.2 times the floor's share at load 6, 2.3 at load 22
# on this machine). So the times, shares and wake-ups are printed for information, with the load
# average around each run, and the verdicts on streaming are carried by instruction counts of the same
# path (section 4), which load does not move: the route task's own per sample against its goal, and the
# whole way from frame to client against the raw loop.

out = load("outroute.json")


def load_text(name):
    lo = values(out, name, "load1_before") + values(out, name, "load1_after")
    if not lo:
        return "load -"
    return "load %.1f-%.1f" % (min(lo), max(lo))


def info_row(path, service, baseline, ratio, rng, name, missing=None):
    if missing or ratio is None:
        rows.append((path, "-", "-", "-", "-", "not measured: %s" % (missing or "no result")))
        return
    r = "%.2f" % ratio + (" (%.2f-%.2f)" % rng if rng else "")
    rows.append((path, service, baseline, r, "-", "information (%s)" % load_text(name)))


for n in (1, 20):
    name = "OutRoute/%d" % n
    what = "1 route" if n == 1 else "%d routes" % n
    info_row("output routes, %s, as fast as the driver [samples/s]" % what,
             si(median(out, name, "service_samples_per_s"), "/s"), si(median(out, name, "raw_samples_per_s"), "/s"),
             median(out, name, "ratio"), spread(out, name, "ratio"), name, errors(out, name))
    info_row("output routes, %s, CPU per second of audio [raw/service]" % what,
             fixed(median(out, name, "service_cpu_ms_per_audio_s"), "%.2f", " ms"),
             fixed(median(out, name, "raw_cpu_ms_per_audio_s"), "%.2f", " ms"),
             median(out, name, "cpu_ratio"), spread(out, name, "cpu_ratio"), name, errors(out, name))

one_rows = []
for n in (1, 5, 20):
    name = "OutRoutePaced/%d" % n
    sp, fp = median(out, name, "service_core_pct"), median(out, name, "floor_core_pct")
    dp = median(out, name, "service_delivery_core_pct")
    what = "1 route" if n == 1 else "%d routes" % n
    info_row("output routes, %s paced (8 ms), route tasks + bus delivery over the floor [%% of one core]" % what,
             fixed(sp, "%.2f", " %") + (" (delivery %.2f %%)" % dp if dp is not None else ""),
             fixed(fp, "%.2f", " %"), median(out, name, "floor_ratio"), spread(out, name, "floor_ratio"), name,
             errors(out, name))
    wk = [a / b for a, b in zip(values(out, name, "service_wakeups_per_packet"),
                                values(out, name, "floor_wakeups_per_packet")) if b > 0]
    info_row("output routes, %s paced (8 ms), wake-ups per packet, route tasks + bus delivery over the floor"
             % what, fixed(median(out, name, "service_wakeups_per_packet"), "%.3f"),
             fixed(median(out, name, "floor_wakeups_per_packet"), "%.3f"), statistics.median(wk) if wk else None,
             (min(wk), max(wk)) if len(wk) > 1 else None, name, errors(out, name))
    one_rows.append((what, fp, median(out, name, "one_core_pct"), load_text(name)))

# 4. Instructions per operation: counts that load does not move (runs agree within a percent, the
# difference being which way the bus stand-in's locks went), so their verdicts hold whatever the load.

STREAM_GOALS = {"x86-64": 8.0, "PowerPC": 10.0}
try:
    with open(os.path.join(RESULTS, "counting")) as f:
        NOT_COUNTED = "short run, no counts" if f.read().strip() == "no" else "see the log of bench.sh"
except OSError:
    NOT_COUNTED = "see the log of bench.sh"
counts = {"x86-64": counted_x86, "PowerPC": counted_ppc}


def worst(runs_, key):
    return max(r[key] for r in runs_) if runs_ else None


def runs_text(runs_, key):
    return ", ".join("%.2f" % r[key] for r in runs_)


for isa in ("x86-64", "PowerPC"):
    svc, raw_ = counts[isa]("stream-service"), counts[isa]("stream-raw")
    path = "streaming, %s: everything per sample, frame to client [raw loop/service instructions]" % isa
    if svc and raw_:
        r = min(r_["total"] for r_ in raw_) / worst(svc, "total")
        rows.append((path, "%.2f" % worst(svc, "total"), "%.2f" % min(r_["total"] for r_ in raw_), "%.2f" % r,
                     ">= 0.90", "yes" if r >= 0.90 else "NO: %.2f instructions per sample over the raw loop"
                     % (worst(svc, "total") - min(r_["total"] for r_ in raw_))))
    else:
        rows.append((path, "-", "-", "-", ">= 0.90", "not measured: " + NOT_COUNTED))
    goal = STREAM_GOALS[isa]
    path = "streaming, %s: route task without the bus's send [instructions/sample]" % isa
    if not svc:
        rows.append((path, "-", "-", "-", "<= %.1f" % goal, "not measured: " + NOT_COUNTED))
        continue
    v = worst(svc, "outside")
    met = "yes" if v <= goal else "NO: %.2f per sample over the goal" % (v - goal)
    rows.append((path, "%.2f" % v, "%.2f" % worst(raw_, "outside") if raw_ else "-", "-", "<= %.1f" % goal, met))

# 5. The simulator: the share of a core that audio-sim --live takes with 20 routes (a timed figure of one
# process, printed with the load around its window).

try:
    with open(os.path.join(RESULTS, "audio_sim.json")) as f:
        sim_cases = {c["name"]: c for c in json.load(f)["cases"]}
except (OSError, ValueError, KeyError):
    sim_cases = {}


def sim_row(path, pct, goal, case, base=None):
    if pct is None:
        rows.append((path, "-", "-", "-", "<= %.0f %%" % goal, "not measured: " + NOT_COUNTED.replace("counts", "figures")))
        return
    met = "yes" if pct <= goal else "NO: %.1f %% of a core over the goal" % (pct - goal)
    rows.append((path, "%.1f %%" % pct, "-" if base is None else "%.1f %%" % base, "-", "<= %.0f %%" % goal,
                 met + " (load %.1f-%.1f)" % (case["load1_before"], case["load1_after"])))


def sim_split(what, case):
    # Where the share went, by thread: the service's own (its route tasks and command task) apart from
    # the simulator's, whose threads carry names of their own (bench/sim/sim_cpu.sh).
    if not case or "threads" not in case:
        return
    threads = case["threads"]
    service = threads.get("service", 0.0)
    own = sorted(((v, k) for k, v in threads.items() if k != "service" and v >= 0.05), reverse=True)
    woken = case.get("wakeups_per_s", {})
    own_woken = sum(v for k, v in woken.items() if k != "service")
    rows.append(("  %s: the service's threads [share of a core]" % what, "%.1f %%" % service, "-", "-", "-",
                 "information: %.0f wake-ups/s" % woken.get("service", 0)))
    rows.append(("  %s: the simulator's own threads [share of a core]" % what, "%.1f %%" % sum(v for v, _ in own),
                 "-", "-", "-", "information: %.0f wake-ups/s; " % own_woken +
                 (", ".join("%s %.1f" % (k, v) for v, k in own) or "none")))


one, watched, many = (sim_cases.get(k) for k in ("one-client", "one-client+monitor+top", "20-clients"))
sim_row("audio-sim --live, 20 routes, one client [share of a core]", one and one["core_pct"], 10, one)
sim_split("one client", one)
sim_row("audio-sim --live, 20 routes to 20 audioctl stream clients [share of a core]", many and many["core_pct"], 15,
        many)
sim_split("20 clients", many)
sim_row("audio-sim --live, 20 routes, one client, monitor and top added [added share]",
        watched and one and watched["core_pct"] - one["core_pct"], 5, watched, one and one["core_pct"])
sim_split("monitor and top", watched)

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
print("Ratios are service/baseline (for CPU time baseline/service): higher is better; the paced shares")
print("are the service's share of a core over the floor's (receive-only threads on the same frames): lower")
print("is better. Medians of the repetitions, their range in brackets; \"unstable\" where the range")
print("straddles the target. Service and baseline take turns within each repetition (streaming: short")
print("turns, interleaved). Streaming is judged on instruction counts, which load does not move; its times,")
print("shares and wake-ups are information, with the load average (1 min) around each run.")

print()
print("Floor of one thread that receives each timeslot's frame once, for every route of those timeslots")
print("(information: the driver's registration protocol wants a task and a socket per route)")
for what, fp, op, lt in one_rows:
    print("  %-9s paced: one thread %s of a core; one thread per route (the floor) %s   (%s)"
          % (what, fixed(op, "%.2f", " %"), fixed(fp, "%.2f", " %"), lt))

# ------------------------------------------------------------------------------------------------
# Instruction counts

print()
print("Instructions per operation (user space only: the kernel's share of sockets and wake-ups is not in")
print("them); x86-64 under callgrind, PowerPC under qemu-ppc with the counting plugin (Release builds)")


def classes_text(c):
    return ", ".join("%s %.2f" % (k, v) for k, v in sorted(c.items(), key=lambda kv: -kv[1]) if v >= 0.005)


for isa in ("x86-64", "PowerPC"):
    count = counts[isa]
    print("  %s:" % isa)
    svc, raw_ = count("stream-service"), count("stream-raw")
    if svc:
        first = svc[0]
        print("    streaming, 1 route, frame received to message delivered, per sample:")
        print("      route task without the bus's send %s [runs: %s]; raw loop %s"
              % ("%.2f" % worst(svc, "outside"), runs_text(svc, "outside"),
                 "%.2f" % worst(raw_, "outside") if raw_ else "-"))
        if "outside_classes" in first:
            print("        of it: %s" % classes_text(first["outside_classes"]))
        print("      the bus's send (the stand-in's copy and bookkeeping, the client's callback on the sender's")
        print("      thread) %.2f; everything %.2f [runs: %s]" % (first["send"], first["total"], runs_text(svc, "total")))
        print("        everything by class: %s" % classes_text(first["classes"]))
    else:
        print("    streaming: not measured")
    for kind, label in (("ts_scale", "AUD_TS_SCALE"), ("spkr_ts", "AUD_SPKR_TS")):
        c, b = count("cmd-service-" + kind), count("cmd-baseline-" + kind)
        if not c:
            print("    command path, %s: not measured" % label)
            continue
        print("    command path, %s, send to applied, per command: %.0f [runs: %s]; bare pipeline %s"
              % (label, statistics.median(r["total"] for r in c), runs_text(c, "total"),
                 "%.0f" % statistics.median(r["total"] for r in b) if b else "-"))
        print("        by class: %s" % classes_text(c[0]["classes"]))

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
