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

# The normal build, shared by scripts/test and scripts/demo so both use one
# build directory with the same flags.
DBSAGE_BUILD_DIR=build
DBSAGE_BUILD_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBSAGE_WERROR=ON)

# Configures and builds one build directory: cmake_build DIR [cmake flags...]
cmake_build() {
    local dir=$1
    shift
    cmake -S "$DBSAGE_ROOT" -B "$DBSAGE_ROOT/$dir" "$@" &&
        cmake --build "$DBSAGE_ROOT/$dir" -j"$(nproc)"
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
