"""Sums up what bench/delay-proxy counted (its --counts file, one JSON line
per connection) for one run of a command.

    python3 bench/round-trips.py COUNTS

Prints: connections, the most round trips after the handshake on one of them,
the handshake's round trips ("2", or "2/3" when they differ), and the round
trips per connection ("main M, per database D" when there are several).
"""
import json, sys
with open(sys.argv[1]) as f:
    conns = sorted((json.loads(line) for line in f), key=lambda c: c["connection"])
if not conns:
    sys.exit("no connection went through the proxy")
if any(c["round_trips"] is None for c in conns):
    sys.exit("the proxy could not read an encrypted stream")
after = [c["round_trips"] for c in conns]
handshake = "/".join(str(n) for n in sorted({c["handshake_round_trips"] for c in conns}))
text = str(after[0])
if len(after) > 1:
    rest = after[1:]
    per = str(rest[0]) if min(rest) == max(rest) else "%d–%d" % (min(rest), max(rest))
    text = "main %d, per database %s" % (after[0], per)
print(len(conns), max(after), handshake, text)
