#!/bin/sh
# Starts or stops the tests' private PipeWire server (tests/pipewire/server.conf), which runs in a
# folder of its own: its socket, its log and its process id are there.
#
#   run-server.sh start DIR     returns once the server answers; status 1 if it does not
#   run-server.sh stop DIR      stops it, whatever state it is in
#
# A watchdog stops the server too once the process that started this script (CTest) has gone, so
# that a run that is interrupted before its cleanup leaves no server behind.
set -u
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?start or stop}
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

case $action in
start)
    command -v pipewire >/dev/null || { echo "no pipewire program: tools/install-deps.sh installs it"; exit 1; }
    stop
    mkdir -p "$dir/runtime"
    rm -f "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
    owner=$PPID
    # Its own runtime folder, no D-Bus, and nothing of the machine's own server or session.
    env -u PIPEWIRE_REMOTE -u DBUS_SESSION_BUS_ADDRESS PIPEWIRE_RUNTIME_DIR="$dir/runtime" \
        XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_DEBUG=2 \
        setsid pipewire -c "$here/server.conf" >"$dir/server.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    server=$!
    (
        while kill -0 "$owner" 2>/dev/null && kill -0 "$server" 2>/dev/null; do sleep 1; done
        kill "$server" 2>/dev/null
    ) >/dev/null 2>&1 </dev/null &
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
    echo "usage: run-server.sh start|stop DIR"
    exit 2
    ;;
esac
