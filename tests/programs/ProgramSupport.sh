# Helpers shared by the program tests (sourced): a private service directory, services started
# in the background whose "serving" line is awaited, and failures that say what was wrong.

# Generous: a sanitizer build under a loaded machine can take seconds to start a program.
readonly kWaitSeconds=60

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# A fresh service directory under TMPDIR, removed at exit with whatever else was registered.
BINDER_SERVICE_DIR=$(mktemp -d)
export BINDER_SERVICE_DIR
cleanup_dirs=("$BINDER_SERVICE_DIR")
service_pids=()
cleanup() {
    local pid
    for pid in "${service_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "${cleanup_dirs[@]}"
}
trap cleanup EXIT

# start_service PROGRAM ARG...: starts the service with its output on a pipe and waits for its
# "serving" line, which it prints once it is registered. Sets service_pid and serving_line.
start_service() {
    coproc SERVICE { exec "$@" 2>&1; }
    service_pid=$SERVICE_PID
    service_pids+=("$service_pid")
    service_out=${SERVICE[0]}
    if ! IFS= read -r -t "$kWaitSeconds" -u "$service_out" serving_line; then
        fail "$* did not say that it serves"
    fi
    case $serving_line in
        *serving*) ;;
        *) fail "$*: unexpected first line: $serving_line" ;;
    esac
}

# stop_service SIGNAL: sends the signal and waits for the service to exit; fails unless it
# exits 0.
stop_service() {
    local out=$service_out
    kill "-$1" "$service_pid"
    local rc=0
    wait "$service_pid" || rc=$?
    # The last words of the service, for the log.
    cat <&"$out" 2>/dev/null || true
    [ "$rc" -eq 0 ] || fail "the service exited $rc after SIG$1"
}

# expect_empty_directory: nothing left in the service directory.
expect_empty_directory() {
    local left
    left=$(ls -A "$BINDER_SERVICE_DIR")
    [ -z "$left" ] || fail "left in the service directory: $left"
}
