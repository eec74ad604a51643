#!/bin/sh
# Starts or stops a private PipeWire server of the tests (tests/pipewire/server.conf, or another
# configuration of this folder), which runs in a folder of its own: its socket, its log, its process
# id, its configuration and the process it serves are there.
#
#   run-server.sh start DIR [CONF]  returns once the server answers; status 1 if it does not
#   run-server.sh restart DIR       starts it again as the last start did, for the same process: a
#                                   test that stops the server brings it back with this
#   run-server.sh stop DIR          stops it, whatever state it is in
#
# The server has the usual limit of 1024 open files, as on a desktop. A watchdog stops the server
# too once the process that started it (CTest) has gone, so that a run that is interrupted before
# its cleanup leaves no server behind.
set -u
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?start, restart or stop}
dir=${2:?the folder of the server}

stop() {
    [ -f "$dir/pid" ] || return 0
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null
    # PipeWire leaves within milliseconds; a server that hangs is killed after two seconds.
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null
    rm -f "$dir/pid"
}

launch() {
    command -v pipewire >/dev/null || { echo "no pipewire program: tools/install-deps.sh installs it"; exit 1; }
    stop
    mkdir -p "$dir/runtime"
    rm -f "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
    # Its own runtime folder, no D-Bus, and nothing of the machine's own server or session.
    (
        ulimit -n 1024
        exec env -u PIPEWIRE_REMOTE -u DBUS_SESSION_BUS_ADDRESS PIPEWIRE_RUNTIME_DIR="$dir/runtime" \
            XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_DEBUG=2 \
            setsid pipewire -c "$here/$conf" >>"$dir/server.log" 2>&1 </dev/null
    ) &
    echo $! >"$dir/pid"
    server=$!
    (
        while kill -0 "$owner" 2>/dev/null && kill -0 "$server" 2>/dev/null; do sleep 1; done
        kill "$server" 2>/dev/null
    ) >/dev/null 2>&1 </dev/null &
}

case $action in
start|restart)
    if [ "$action" = start ]; then
        conf=${3:-server.conf}
        owner=$PPID
        mkdir -p "$dir"
        echo "$conf" >"$dir/conf"
        echo "$owner" >"$dir/owner"
        : >"$dir/server.log"
    else
        conf=$(cat "$dir/conf") && owner=$(cat "$dir/owner") || { echo "no server was started in $dir"; exit 1; }
    fi
    launch
    # Answering: the socket exists and a client's roundtrip comes back.
    i=0
    while [ $i -lt 100 ]; do
        if [ -S "$dir/runtime/pipewire-0" ] &&
            PIPEWIRE_RUNTIME_DIR="$dir/runtime" timeout 5 pw-cli -r pipewire-0 info 0 >/dev/null 2>&1; then
            echo "private PipeWire server $server answers in $dir/runtime"
            exit 0
        fi
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
        i=$((i + 1))
    done
    echo "the private PipeWire server did not answer; its log:"
    cat "$dir/server.log"
    stop
    exit 1
    ;;
stop)
    stop
    echo "private PipeWire server stopped"
    ;;
*)
    echo "usage: run-server.sh start DIR [CONF] | restart DIR | stop DIR"
    exit 2
    ;;
esac
