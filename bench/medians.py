"""Prints the median wall times in ms of two commands, from the hyperfine
--export-json files of their turns, in the order the names are given.

    python3 bench/medians.py RUNS NAME-1 NAME-2 TURN.json...

Exits non-zero unless each command has exactly RUNS timings in all.
"""
import json, statistics, sys
runs, names, paths = int(sys.argv[1]), sys.argv[2:4], sys.argv[4:]
times = {name: [] for name in names}
for path in paths:
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
if any(len(t) != runs for t in times.values()):
    sys.exit("hyperfine did not time both commands in every turn")
print(" ".join("%.3f" % (statistics.median(times[name]) * 1000) for name in names))
