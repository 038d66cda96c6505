#!/usr/bin/env bash
# The demo: the reference service and its clients, as separate processes, on this workstation.
#
#   demo.sh SERVICE_BIN_DIR ZVCALL_BIN_DIR
#
# Runs in a private service directory that it removes afterwards, so it touches nothing of the
# user's own services.
set -euo pipefail
bin=${1:?usage: demo.sh SERVICE_BIN_DIR ZVCALL_BIN_DIR}
tools=${2:?usage: demo.sh SERVICE_BIN_DIR ZVCALL_BIN_DIR}

BINDER_SERVICE_DIR=$(mktemp -d)
export BINDER_SERVICE_DIR
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$BINDER_SERVICE_DIR"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "start the service"
"$bin/zvchipsrvtovra-service" &
service_pid=$!

step "the client calls every method (it waits for the service to register)"
"$bin/zvchipsrvtovra-client"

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

step "done"
