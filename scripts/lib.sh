# shellcheck shell=bash
# Helpers shared by the scripts in this directory. Source it; don't run it.
# shellcheck disable=SC2034 # the scripts that source this file use its variables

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

# The normal build of scripts/test and bench/run.
DBSAGE_BUILD_DIR=build
DBSAGE_BUILD_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBSAGE_WERROR=ON)

# Configures and builds one build directory, every target or only the named
# one: cmake_build [--target NAME] DIR [cmake flags...]
cmake_build() {
    local target=()
    if [[ $1 == --target ]]; then
        target=(--target "$2")
        shift 2
    fi
    local dir=$1
    shift
    cmake -S "$DBSAGE_ROOT" -B "$DBSAGE_ROOT/$dir" "$@" &&
        cmake --build "$DBSAGE_ROOT/$dir" -j"$(nproc)" "${target[@]}"
}

# Path of the dbsage binary in a build directory (top level or src/, wherever
# the CMake project puts it).
dbsage_bin() { # build-dir
    local d="$DBSAGE_ROOT/$1" f
    for f in "$d/dbsage" "$d/src/dbsage"; do
        [[ -x $f ]] && { printf '%s\n' "$f"; return 0; }
    done
    log "no dbsage binary in $d"
    return 1
}

# ---------------------------------------------------------- server user
# PostgreSQL refuses to run as root, so root hands the throwaway servers to a
# dedicated system user; anyone else runs them as themselves.
if [[ $(id -u) -eq 0 ]]; then
    DBSAGE_SERVER_USER=dbsage-pg
else
    DBSAGE_SERVER_USER=$(id -un)
fi

ensure_server_user() {
    [[ $(id -u) -eq 0 ]] || return 0
    id -u "$DBSAGE_SERVER_USER" >/dev/null 2>&1 && return 0
    log "creating system user $DBSAGE_SERVER_USER"
    # Another script may be creating it at this very moment; only the result counts.
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$DBSAGE_SERVER_USER" >&2 ||
        id -u "$DBSAGE_SERVER_USER" >/dev/null 2>&1 ||
        die "could not create system user $DBSAGE_SERVER_USER"
}

# Runs a command as the server user, from a directory it can enter, with only
# stdin, stdout and stderr open: a postmaster that inherited anything else (our
# locks, a caller's pipe) would hold it for as long as it runs.
as_server() {
    (
        cd /
        for fd in /proc/"$BASHPID"/fd/*; do
            fd=${fd##*/}
            ((fd <= 2)) || eval "exec $fd>&-"
        done
        if [[ $(id -u) -eq 0 ]]; then
            exec runuser -u "$DBSAGE_SERVER_USER" -- "$@"
        else
            exec "$@"
        fi
    )
}

# ---------------------------------------------------------- private servers
# A fresh directory the server user owns, holding a trust-auth data directory,
# for a test's own throwaway server; further arguments go to initdb
# (--data-checksums, say).
init_private_cluster() { # bindir dir data-subdir [initdb-option...]
    [[ ! -e $2 ]] || die "$2 already exists"
    ensure_server_user
    mkdir -m 0755 "$2"
    [[ $(id -u) -ne 0 ]] || chown "$DBSAGE_SERVER_USER:" "$2"
    as_server "$1/initdb" -D "$2/$3" -U postgres --auth=trust -E UTF8 --locale=C \
        --no-sync "${@:4}" >"$2/initdb.log" 2>&1 || {
        cat "$2/initdb.log" >&2
        die "initdb failed"
    }
}

# Runs a server start command with a port below the sandboxes' ports and the
# kernel's ephemeral range, appended as its last argument, and prints the port;
# a port taken meanwhile just means another try.
start_on_free_port() { # server-log start-command...
    local log=$1 port
    shift
    for _ in 1 2 3 4 5 6 7 8; do
        port=$((12000 + RANDOM % 8000))
        if "$@" "$port"; then
            printf '%s\n' "$port"
            return 0
        fi
        grep -q 'Address already in use' "$log" || break
    done
    tail -n 20 "$log" >&2
    return 1
}
