# shellcheck shell=bash
# Helpers shared by the scripts in this directory. Source it; don't run it.

DBSAGE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DBSAGE_SCRIPTS="$DBSAGE_ROOT/scripts"

# Debian's own server: the default for the sandbox and the tests.
DBSAGE_DEBIAN_PG_MAJOR=15
DBSAGE_DEBIAN_PG_BINDIR="/usr/lib/postgresql/$DBSAGE_DEBIAN_PG_MAJOR/bin"

# Diagnostics go to stderr so stdout stays machine-readable.
log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() {
    printf '%s: error: %s\n' "${0##*/}" "$*" >&2
    exit 1
}

# Runs a command with root rights: directly when already root, else via sudo.
as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo -- "$@"
    else
        die "need root rights for: $* (run as root or install sudo)"
    fi
}
