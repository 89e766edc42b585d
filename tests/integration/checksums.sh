#!/usr/bin/env bash
# A private server with data checksums whose stored pages a test can damage
# for real, for the checksum-failure tests.
#
#   checksums.sh start DIR          prints the server's URL
#   checksums.sh damage DIR FILE    stops the server, overwrites bytes inside
#                                   the first page of FILE (a path relative to
#                                   the data directory, as pg_relation_filepath
#                                   gives it) and starts the server again
#   checksums.sh stop DIR           stops the server and removes DIR
#
# The bytes written are text, not zeros: a page of zeros passes as a new one.
# The server is that of $DBSAGE_PG_BINDIR.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

command=${1:-}
dir=${2:-}
bindir=${DBSAGE_PG_BINDIR:-}
[[ -x $bindir/initdb ]] || die "DBSAGE_PG_BINDIR must name a directory with initdb"

# Past the page header and line pointers, among the tuples of a full page.
readonly DAMAGE_OFFSET=4096
readonly DAMAGE='damaged by test!'

start_checksummed() { # port
    local options="-c listen_addresses=127.0.0.1 -c port=$1 -c unix_socket_directories=$dir/sock"
    options+=" -c fsync=off"
    as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "$options" -w -t 60 start >&2
}

cmd_start() {
    local port
    init_private_cluster "$bindir" "$dir" data --data-checksums
    as_server mkdir -m 0755 "$dir/sock"
    port=$(start_on_free_port "$dir/server.log" start_checksummed) || die "the server did not start"
    printf '%s\n' "$port" >"$dir/port"
    printf 'postgresql://postgres@127.0.0.1:%s/postgres\n' "$port"
}

cmd_damage() { # file
    (($# == 1)) || die "usage: checksums.sh damage DIR FILE"
    local file=$dir/data/$1
    [[ -f $file ]] || die "no file $1 in the data directory"
    # A clean stop writes every page out first, with its checksum.
    as_server "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >&2
    printf '%s' "$DAMAGE" |
        as_server dd of="$file" bs=1 seek="$DAMAGE_OFFSET" conv=notrunc status=none
    start_checksummed "$(<"$dir/port")" || die "the server did not restart"
}

cmd_stop() {
    if [[ -e $dir/data/postmaster.pid ]]; then
        as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >&2 || true
    fi
    rm -rf "$dir"
}

case $command in
start) cmd_start ;;
damage) cmd_damage "${@:3}" ;;
stop) cmd_stop ;;
*) die "unknown command '$command' (start, damage or stop)" ;;
esac
