#!/bin/sh
# Fails when the library's dynamic symbol table defines anything outside the package namespace
# (typeinfo, vtable, VTT and thunk forms of the package's own names are part of it), or lacks a
# part of the public API.
#   check_exports.sh LIBRARY [NM]    (NM: the toolchain's nm, which reads the target's objects)
set -eu
lib="$1"
nm="${2:-nm}"
package='vendor::zavex::hardware::zvchipsrvtovra::'

symbols=$("$nm" -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]* +[A-Za-z] +//')
if [ -z "$symbols" ]; then
    echo "no dynamic symbols in $lib" >&2
    exit 1
fi

strays=$(printf '%s\n' "$symbols" |
    grep -v -E "^((typeinfo( name)?|vtable|VTT) for |(non-)?virtual thunk to )?$package" || true)
if [ -n "$strays" ]; then
    echo "exported outside $package:" >&2
    printf '  %s\n' "$strays" >&2
    exit 1
fi

missing=0
for api in \
    "IZvChipSrvTovra::descriptor" \
    "IZvChipSrvTovra::default_impl" \
    "IZvChipSrvTovra::asInterface(" \
    "IZvChipSrvTovra::setDefaultImpl(" \
    "IZvChipSrvTovra::getDefaultImpl()" \
    "IZvChipSrvTovra::getInterfaceDescriptor() const" \
    "IZvChipSrvTovra::instanceName(" \
    "BpZvChipSrvTovra::BpZvChipSrvTovra(" \
    "BpZvChipSrvTovra::getInterfaceHash" \
    "BnZvChipSrvTovra::BnZvChipSrvTovra()" \
    "BnZvChipSrvTovra::onTransact(" \
    "MsgPayload::readFromParcel(" \
    "MsgPayload::writeToParcel(" \
    "TovraTestResult::readFromParcel(" \
    "TovraTestResult::writeToParcel(" \
    "vtable for ${package}BnZvChipSrvTovra" \
    "typeinfo for ${package}IZvChipSrvTovra"; do
    case "$api" in
        *"$package"*) pattern="$api" ;;
        *) pattern="$package$api" ;;
    esac
    if ! printf '%s\n' "$symbols" | grep -q -F -- "$pattern"; then
        echo "not exported: $pattern" >&2
        missing=1
    fi
done
exit $missing
