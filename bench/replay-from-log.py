"""Turns the server log of one dbsage run into a psql script that replays the
same statements over as many sessions, and reads from an strace of the run
how many connections to the server it held at once.

    python3 bench/replay-from-log.py APP LOG STRACE PORT SCRIPT > COUNTS

LOG holds the lines of the run (log_line_prefix '@@%c|%d|%a@@ ', every
statement and connection logged); the sessions of application APP are
replayed. STRACE is `strace -f -e trace=connect,close` of the run; PORT the
server's. Prints one line: total statements, the count of each session,
sessions, most connections open at once, statements the server refused.
"""
import re, sys

app, log_path, trace_path, port, script_path = sys.argv[1:]
entry = re.compile(r"^@@([^|]*)\|([^|]*)\|([^@]*)@@ ([A-Z]+[0-9]*):  (.*)$")
entries = []  # [session, database, application, level, message]
with open(log_path, encoding="utf-8", errors="replace") as f:
    for line in f:
        line = line.rstrip("\n")
        m = entry.match(line)
        if m:
            entries.append(list(m.groups()))
        elif entries and line.startswith("\t"):
            # The server puts a tab before each further line of a message.
            entries[-1][4] += "\n" + line[1:]

ours = {e[0] for e in entries if e[2] == app}
param = re.compile(r"\$(\d+) = ('(?:[^']|'')*'|NULL)(?:, |$)", re.S)

def substitute(sql, values):
    # Replaces $n outside quoted text and identifiers by the logged literal.
    out, i, quote = [], 0, None
    while i < len(sql):
        c = sql[i]
        if quote:
            out.append(c)
            if c == quote:
                quote = None
            i += 1
        elif c in "'\"":
            quote = c
            out.append(c)
            i += 1
        elif c == "$" and (m := re.match(r"\$(\d+)(?!\d)", sql[i:])) and m.group(1) in values:
            out.append(values[m.group(1)])
            i += m.end()
        else:
            out.append(c)
            i += 1
    return "".join(out)

sessions = {}  # session -> {"db":…, "statements": [...]}, in order of appearance
errors = 0
for session, db, _, level, message in entries:
    if session not in ours:
        continue
    if db == "[unknown]":  # before authentication
        db = ""
    s = sessions.get(session)
    if s is None:
        s = sessions[session] = {"db": db, "statements": []}
    if db and not s["db"]:
        s["db"] = db
    if level == "ERROR":
        errors += 1
    elif level == "LOG" and (m := re.match(r"(?:statement|execute [^:]*): (.*)$", message, re.S)):
        s["statements"].append(m.group(1))
    elif level == "DETAIL" and message.lower().startswith("parameters: ") and s["statements"]:
        values = {m.group(1): m.group(2) for m in param.finditer(message[len("parameters: "):])}
        s["statements"][-1] = substitute(s["statements"][-1], values)

if not sessions:
    sys.exit("no session of " + app + " in the server log")
with open(script_path, "w", encoding="utf-8") as out:
    for k, s in enumerate(sessions.values()):
        if k:
            if not re.fullmatch(r"[A-Za-z0-9_]+", s["db"]):
                sys.exit("cannot replay a session on database " + repr(s["db"]))
            out.write("\\connect " + s["db"] + "\n")
        for statement in s["statements"]:
            out.write(statement.rstrip().rstrip(";") + ";\n")
# Sockets to the server that dbsage holds at once (a connect that is still in
# progress counts: the socket is taken).
held, peak, connects = set(), 0, 0
to_server = re.compile(r"connect\((\d+), .*htons\(" + port + r"\)")
with open(trace_path) as f:
    for line in f:
        if m := to_server.search(line):
            held.add(m.group(1))
            connects += 1
            peak = max(peak, len(held))
        elif m := re.search(r"\bclose\((\d+)", line):
            held.discard(m.group(1))
if connects < len(sessions):
    sys.exit("the trace shows %d connects for %d sessions" % (connects, len(sessions)))
counts = [len(s["statements"]) for s in sessions.values()]
# total, per-session counts, sessions, most open at once, statements refused
print(sum(counts), " ".join(map(str, counts)), len(counts), peak, errors)
