# shellcheck shell=bash
# Sourced by the CI scripts: `section TITLE` prints a heading with the time since the run began
# (ZV_CI_START, seconds since the epoch, which .ci/run sets for both of its steps) and the CPU
# time (user, system) that this script's commands have used by then.
ZV_CI_START=${ZV_CI_START:-$(date +%s)}
export ZV_CI_START

section() {
    local elapsed=$(($(date +%s) - ZV_CI_START)) times_file
    # `times` reports this shell's children only when run in this shell, not in $(...).
    times_file=$(mktemp)
    times >"${times_file}"
    printf '\n==== [%dm%02ds, cpu %s] %s ====\n' $((elapsed / 60)) $((elapsed % 60)) \
        "$(tail -n 1 "${times_file}")" "$*"
    rm -f "${times_file}"
}
