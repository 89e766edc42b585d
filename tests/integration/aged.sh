#!/usr/bin/env bash
# A private server whose transaction and multixact counters have been moved
# forward with pg_resetwal, for the wraparound tests: its databases are as old
# as a server that has run for years without freezing.
#
#   aged.sh start DIR XID MXID   prints the server's URL
#   aged.sh backdate DIR SECONDS restarts the server with its prepared
#                                transactions prepared SECONDS earlier;
#                                prints its URL
#   aged.sh stop DIR             stops the server and removes DIR
#
# XID and MXID are the next transaction and multixact IDs; each is rounded
# down to the start of a commit-log or multixact-offsets segment, whose
# zero-filled file the server needs to find there. The freeze settings are at
# their maximum and autovacuum is off, so that nothing freezes the databases
# before the test has read them. The server is that of $DBSAGE_PG_BINDIR,
# which must ship pg_resetwal.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

command=${1:-}
dir=${2:-}
bindir=${DBSAGE_PG_BINDIR:-}
[[ -x $bindir/pg_resetwal ]] || die "DBSAGE_PG_BINDIR must name a directory with pg_resetwal"

# One segment of the commit log holds 32 pages of 8192 bytes, 4 transactions
# a byte; one of the multixact offsets 32 pages of 2048 offsets.
readonly XACTS_PER_SEGMENT=1048576
readonly MULTIS_PER_SEGMENT=65536
readonly SEGMENT_BYTES=262144

# A zero-filled segment file named as the server names it.
zero_segment() { # directory segment-number
    local file
    file=$(printf '%s/%04X' "$1" "$2")
    as_server dd if=/dev/zero of="$file" bs="$SEGMENT_BYTES" count=1 status=none
}

# Nothing may freeze the databases before the test has read them.
start_aged() { # port
    local options="-c listen_addresses=127.0.0.1 -c port=$1 -c unix_socket_directories=$dir/sock"
    options+=" -c fsync=off -c autovacuum=off -c autovacuum_freeze_max_age=2000000000"
    options+=" -c autovacuum_multixact_freeze_max_age=2000000000 -c max_prepared_transactions=5"
    as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "$options" -w -t 60 start >&2
}

cmd_start() { # next-xid next-mxid
    (($# == 2)) || die "usage: aged.sh start DIR XID MXID"
    local xseg=$(($1 / XACTS_PER_SEGMENT)) mseg=$(($2 / MULTIS_PER_SEGMENT)) port
    init_private_cluster "$bindir" "$dir" data
    as_server mkdir -m 0755 "$dir/sock"
    as_server "$bindir/pg_resetwal" -D "$dir/data" -x $((xseg * XACTS_PER_SEGMENT)) \
        -m $((mseg * MULTIS_PER_SEGMENT)),1 >&2
    zero_segment "$dir/data/pg_xact" "$xseg"
    zero_segment "$dir/data/pg_multixact/offsets" "$mseg"
    port=$(start_on_free_port "$dir/server.log" start_aged) || die "the aged server did not start"
    printf 'postgresql://postgres@127.0.0.1:%s/postgres\n' "$port"
}

# The CRC-32C of a file's bytes but its last four, where the server keeps
# the CRC of a two-phase state file.
crc32c() { # file
    local crc=0xFFFFFFFF byte bytes size
    size=$(as_server stat -c %s "$1")
    read -r -a bytes < <(as_server od -An -v -tu1 -N $((size - 4)) "$1" | tr -s ' \n' ' ')
    for byte in "${bytes[@]}"; do
        crc=$((crc ^ byte))
        for _ in 1 2 3 4 5 6 7 8; do
            ((crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1)))) || true
        done
    done
    printf '%d\n' $((crc ^ 0xFFFFFFFF))
}

# The little-endian bytes of a number as printf escapes.
le_bytes() { # value count
    local i out=
    for ((i = 0; i < $2; i++)); do out+=$(printf '\\x%02x' $((($1 >> (8 * i)) & 0xFF))); done
    printf '%s' "$out"
}

# A clean shutdown writes each prepared transaction's state file: its
# header keeps the time of preparation at byte 16, in microseconds, and its
# last four bytes the CRC of the rest.
cmd_backdate() { # seconds
    (($# == 1)) || die "usage: aged.sh backdate DIR SECONDS"
    local file at size port
    as_server "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >&2
    for file in "$dir"/data/pg_twophase/*; do
        [[ -e $file ]] || die "no prepared transaction in $dir"
        at=$(as_server od -An -td8 -j16 -N8 "$file" | tr -d ' ')
        printf "$(le_bytes $((at - $1 * 1000000)) 8)" |
            as_server dd of="$file" bs=1 seek=16 conv=notrunc status=none
        size=$(as_server stat -c %s "$file")
        printf "$(le_bytes "$(crc32c "$file")" 4)" |
            as_server dd of="$file" bs=1 seek=$((size - 4)) conv=notrunc status=none
    done
    port=$(start_on_free_port "$dir/server.log" start_aged) || die "the aged server did not start"
    printf 'postgresql://postgres@127.0.0.1:%s/postgres\n' "$port"
}

cmd_stop() {
    if [[ -e $dir/data/postmaster.pid ]]; then
        as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >&2 || true
    fi
    rm -rf "$dir"
}

case $command in
start) cmd_start "${@:3}" ;;
backdate) cmd_backdate "${@:3}" ;;
stop) cmd_stop ;;
*) die "unknown command '$command' (start, backdate or stop)" ;;
esac
