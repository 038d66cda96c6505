#!/usr/bin/env bash
# The reference service's command line and its stop on SIGINT and SIGTERM.
#   ServiceOptionsTest.sh SERVICE CLIENT
set -euo pipefail
service=${1:?usage: ServiceOptionsTest.sh SERVICE CLIENT}
client=${2:?usage: ServiceOptionsTest.sh SERVICE CLIENT}
source "$(dirname "$0")/ProgramSupport.sh"
descriptor=vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra

echo "-- --help names the options, exits 0 and registers nothing"
BINDER_SERVICE_DIR=$BINDER_SERVICE_DIR/never-created
help=$("$service" --help)
for option in --instance --threads; do
    [[ $help == *"$option"* ]] || fail "--help does not name $option: $help"
done
[ ! -e "$BINDER_SERVICE_DIR" ] || fail "--help touched the service directory"
BINDER_SERVICE_DIR=$(dirname "$BINDER_SERVICE_DIR")

echo "-- a bad option is a usage error, exit 2, and registers nothing"
for bad in "--threads 0" "--threads many" "--no-such-option" "stray"; do
    rc=0
    # shellcheck disable=SC2086
    "$service" $bad 2>/dev/null || rc=$?
    [ "$rc" -eq 2 ] || fail "'$bad' exited $rc, expected 2"
done
expect_empty_directory

for signal in TERM INT; do
    echo "-- --instance and --threads take effect; SIG$signal unregisters and leaves no files"
    start_service "$service" --instance "lab-$signal" --threads 3
    [[ $serving_line == *"serving $descriptor/lab-$signal in $BINDER_SERVICE_DIR "* ]] ||
        fail "the service does not serve the instance lab-$signal where expected: $serving_line"
    [[ $serving_line == *"up to 3 binder threads"* ]] ||
        fail "--threads 3 is not in effect: $serving_line"
    [ -S "$BINDER_SERVICE_DIR/$descriptor@lab-$signal.sock" ] || fail "no socket for lab-$signal"
    waiting=$("$client" --instance "lab-$signal")
    [[ $waiting == "waiting for $descriptor/lab-$signal in $BINDER_SERVICE_DIR"* ]] ||
        fail "the client does not say where it waits: $waiting"
    stop_service "$signal"
    expect_empty_directory
done

echo "-- a full service name is taken as it is"
start_service "$service" --instance vendor.example.IOther/x
[ -S "$BINDER_SERVICE_DIR/vendor.example.IOther@x.sock" ] || fail "no socket for the full name"
stop_service TERM
expect_empty_directory
echo "passed"
