#!/usr/bin/env bash
# A private primary with one streaming standby, for the replication tests.
#
#   replica.sh start DIR [NAME=VALUE]...
#                          prints the primary's URL, then the standby's connection
#                          string; each NAME=VALUE is a setting of both servers
#   replica.sh stop DIR    stops both servers and removes DIR
#
# The servers are those of $DBSAGE_PG_BINDIR. The primary listens on 127.0.0.1,
# the standby only on a socket in DIR. The standby is cloned with
# pg_basebackup -R over loopback when a pg_basebackup that can serve this major
# is at hand; otherwise (the npm builds ship none, and an older client refuses
# a newer server) from a copy of the primary's data directory, taken while it
# is shut down cleanly, with the same standby.signal and primary_conninfo.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

(($# >= 2)) || die "usage: replica.sh start DIR [NAME=VALUE]... | stop DIR"
command=$1
dir=$2
shift 2
# A standby needs some settings no lower than its primary's
# (max_prepared_transactions among them), so both servers get each one.
settings=
for setting in "$@"; do
    [[ $setting =~ ^[a-z_.]+=[^[:space:]\'\"]+$ ]] || die "bad setting '$setting' (want NAME=VALUE)"
    settings+=" -c $setting"
done
bindir=${DBSAGE_PG_BINDIR:-}
[[ -x $bindir/postgres ]] || die "DBSAGE_PG_BINDIR must name a directory with the server programs"

# The major of a pg_basebackup, from its --version line.
client_major() {
    local line
    line=$("$1" --version) || return 1
    line=${line##* }
    printf '%s\n' "${line%%.*}"
}

pick_basebackup() { # server-major
    local candidate
    for candidate in "$bindir/pg_basebackup" "$DBSAGE_DEBIAN_PG_BINDIR/pg_basebackup"; do
        [[ -x $candidate ]] || continue
        (($(client_major "$candidate") >= $1)) || continue
        printf '%s\n' "$candidate"
        return 0
    done
    return 1
}

plain_conninfo() { # primary-port
    printf "primary_conninfo = 'host=127.0.0.1 port=%s user=postgres'\n" "$1" |
        as_server tee -a "$dir/standby/postgresql.auto.conf" >/dev/null
}

# Throwaway servers: fsync off also spares the standby's start a sync of
# every copied file.
start_server() { # data-dir log options
    as_server "$bindir/pg_ctl" -D "$1" -l "$2" -o "$3 -c fsync=off$settings" -w -t 60 start >&2
}

start_primary() { # port
    start_server "$dir/primary" "$dir/primary.log" \
        "-c listen_addresses=127.0.0.1 -c port=$1 -c unix_socket_directories=$dir/sock-p"
}

cmd_start() {
    init_private_cluster "$bindir" "$dir" primary
    as_server mkdir -m 0755 "$dir/sock-p" "$dir/sock-s"
    local port
    port=$(start_on_free_port "$dir/primary.log" start_primary) || die "the primary did not start"

    local major basebackup
    major=$(<"$dir/primary/PG_VERSION")
    if basebackup=$(pick_basebackup "$major"); then
        as_server "$basebackup" -h 127.0.0.1 -p "$port" -U postgres -D "$dir/standby" -R \
            -X stream -c fast --no-sync >&2 || die "pg_basebackup failed"
        # A newer client writes connection options an older server's libpq
        # rejects; a plain line later in the file wins.
        (($(client_major "$basebackup") == major)) || plain_conninfo "$port"
    else
        as_server "$bindir/pg_ctl" -D "$dir/primary" -m fast -w stop >&2
        as_server cp -a "$dir/primary" "$dir/standby"
        as_server touch "$dir/standby/standby.signal"
        plain_conninfo "$port"
        start_primary "$port" || die "the primary did not restart"
    fi
    start_server "$dir/standby" "$dir/standby.log" \
        "-c listen_addresses='' -c port=$port -c unix_socket_directories=$dir/sock-s" || {
        tail -n 20 "$dir/standby.log" >&2
        die "the standby did not start"
    }
    printf 'postgresql://postgres@127.0.0.1:%s/postgres\n' "$port"
    printf 'host=%s port=%s user=postgres dbname=postgres\n' "$dir/sock-s" "$port"
}

cmd_stop() {
    local data
    for data in "$dir/standby" "$dir/primary"; do
        [[ -e $data/postmaster.pid ]] || continue
        as_server "$bindir/pg_ctl" -D "$data" -m immediate -w -t 30 stop >&2 || true
    done
    rm -rf "$dir"
}

case $command in
start) cmd_start ;;
stop)
    [[ -z $settings ]] || die "stop takes no settings"
    cmd_stop
    ;;
*) die "unknown command '$command' (start or stop)" ;;
esac
