#!/usr/bin/env bash
# Installs the build into a fresh prefix under TMPDIR and runs the installed programs from there
# with no LD_LIBRARY_PATH: each must find the package's libraries from its own location.
#   InstalledProgramsTest.sh BUILD_DIR BINDIR
set -euo pipefail
build=${1:?usage: InstalledProgramsTest.sh BUILD_DIR BINDIR}
bindir=${2:?usage: InstalledProgramsTest.sh BUILD_DIR BINDIR}
source "$(dirname "$0")/ProgramSupport.sh"
unset LD_LIBRARY_PATH

prefix=$(mktemp -d)
cleanup_dirs+=("$prefix")
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/$bindir
name=vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra/installed

start_service "$bin/zvchipsrvtovra-service" --instance installed
"$bin/zvchipsrvtovra-client" --instance installed | tail -1 | grep -qx "all calls behaved" ||
    fail "the installed client did not complete its calls"
answer=$("$bin/zvcall" -s "$name" test)
[ "$answer" = 42 ] || fail "the installed zvcall answered '$answer', expected 42"
stop_service TERM
expect_empty_directory
echo "passed"
