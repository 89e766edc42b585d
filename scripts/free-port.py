"""Prints a TCP port on 127.0.0.1 that nothing is bound to and that is not
among the ports given as arguments (those of other sandboxes, which may be
between starts). Exits non-zero when there is none.

    python3 scripts/free-port.py [TAKEN-PORT]...
"""
import random, socket, sys
taken = set(sys.argv[1:])
# Below the kernel's ephemeral range, so outgoing connections don't hold it.
ports = list(range(20000, 32000))
random.shuffle(ports)
for port in ports:
    if str(port) in taken:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # The server binds with SO_REUSEADDR too, so TIME_WAIT leftovers are fine.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    sys.exit(0)
sys.exit("no free TCP port on 127.0.0.1")
