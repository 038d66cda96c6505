#!/usr/bin/env bash
# The demo: the reference service and its clients, as separate processes, on this workstation.
#
#   [ZVCHIPSRVTOVRA_DEMO_TRACE=OUT.json] demo.sh SERVICE_BIN_DIR ZVCALL_BIN_DIR
#
# Runs in a private service directory that it removes afterwards, so it touches nothing of the
# user's own services. With ZVCHIPSRVTOVRA_DEMO_TRACE set, every process of the run writes a
# trace file and the demo merges them into OUT.json, which trace viewers open.
set -euo pipefail
bin=${1:?usage: demo.sh SERVICE_BIN_DIR ZVCALL_BIN_DIR}
tools=${2:?usage: demo.sh SERVICE_BIN_DIR ZVCALL_BIN_DIR}
trace_out=${ZVCHIPSRVTOVRA_DEMO_TRACE:-}

BINDER_SERVICE_DIR=$(mktemp -d)
export BINDER_SERVICE_DIR
trace_dir=
if [ -n "$trace_out" ]; then
    trace_dir=$(mktemp -d)
    # One file per process: %p becomes each one's process id.
    export BINDER_TRACE_FILE=$trace_dir/%p.json
fi
service_pid=
stop_service() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=
    fi
}
cleanup() {
    stop_service
    rm -rf "$BINDER_SERVICE_DIR" ${trace_dir:+"$trace_dir"}
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "start the service"
"$bin/zvchipsrvtovra-service" &
service_pid=$!

step "the client calls every method (it waits for the service to register)"
# Bounded: a service that never registers fails the demo instead of stalling it.
timeout 60 "$bin/zvchipsrvtovra-client"

step "the command-line caller"
zvcall() {
    printf '$ zvcall %s\n' "$*"
    "$tools/zvcall" "$@"
}
zvcall list
zvcall version
zvcall sendBTStatus false
zvcall setCommReq intValue1=1 intArray=10,20 stringValue=from-zvcall byteArray=0a0b0c
zvcall getCommReq 0
zvcall tovraMsgExchange intValue1=1 intValue2=2 stringArray=x,y,z
if zvcall getCommReq 9; then
    echo "expected a service-specific error" >&2
    exit 1
fi
# The calls above as the service counted them: per method, its errors by class and its times.
zvcall stats
# The service's own account of its state, written into a pipe that travels with the request.
zvcall dump

step "stop the service (SIGTERM: it unregisters and removes its files)"
stop_service

if [ -n "$trace_out" ]; then
    step "merge the trace files of every process into $trace_out"
    unset BINDER_TRACE_FILE
    "$tools/zvcall" trace-merge "$trace_out" "$trace_dir"/*.json
    echo "open $trace_out in the Perfetto UI (ui.perfetto.dev) or chrome://tracing"
fi

step "done"
