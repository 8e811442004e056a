"""Prints benchmark results as one table with ratios to same-run peers."""
import json
import re
import sys

rows = []
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        rows.append(b)

def split(name):
    base, _, args = name.partition("/")
    m = re.match(r"(BM_[A-Za-z0-9]+)_([A-Za-z0-9]+)$", base)
    if not m:
        return base, "", args
    return m.group(1), m.group(2), args

peers = {}
for b in rows:
    group, variant, args = split(b["name"])
    if variant == "Peer":
        peers[(group, args)] = b["real_time"]

print(f"{'benchmark':60} {'time':>14} {'rate':>14} {'x peer':>8}  counters")
for b in rows:
    group, variant, args = split(b["name"])
    t = f"{b['real_time']:.1f} {b['time_unit']}"
    rate = ""
    if "bytes_per_second" in b:
        rate = f"{b['bytes_per_second'] / 1e6:.1f} MB/s"
    elif "items_per_second" in b:
        rate = f"{b['items_per_second']:.0f}/s"
    ratio = ""
    peer = peers.get((group, args))
    if peer and variant != "Peer":
        ratio = f"{b['real_time'] / peer:.2f}"
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "time_unit", "bytes_per_second",
            "items_per_second", "family_index", "per_family_instance_index",
            "aggregate_name", "aggregate_unit", "label"}
    counters = " ".join(f"{k}={v:.3g}" for k, v in b.items()
                        if k not in skip and isinstance(v, (int, float)))
    print(f"{b['name'][:60]:60} {t:>14} {rate:>14} {ratio:>8}  {counters}")
