#!/usr/bin/env bash
# Make sure unixODBC and the FreeTDS ODBC driver are installed and that the
# driver is registered in unixODBC under the name "SQL Server".
# Idempotent: an existing "SQL Server" entry is left as it is, other entries
# are not touched. Prints one line describing the outcome.
set -euo pipefail

DRIVER_NAME="SQL Server"
PACKAGES=(unixodbc tdsodbc)

have_pkg() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

driver_registered() {
    command -v odbcinst >/dev/null 2>&1 || return 1
    odbcinst -q -d 2>/dev/null | grep -Fxq "[${DRIVER_NAME}]"
}

fail() {
    echo "ensure_odbc: $*" >&2
    exit 1
}

missing=()
for pkg in "${PACKAGES[@]}"; do
    have_pkg "$pkg" || missing+=("$pkg")
done

if [ "$(id -u)" -ne 0 ]; then
    if driver_registered; then
        echo "ensure_odbc: driver [${DRIVER_NAME}] already registered"
        exit 0
    fi
    if [ "${#missing[@]}" -gt 0 ]; then
        fail "packages ${missing[*]} are missing and driver [${DRIVER_NAME}] is not registered; run this script as root"
    fi
    fail "driver [${DRIVER_NAME}] is not registered; run this script as root to register it"
fi

installed=""
if [ "${#missing[@]}" -gt 0 ]; then
    log="$(mktemp)"
    if ! { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; } >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        rm -f "$log"
        fail "installing ${missing[*]} failed"
    fi
    rm -f "$log"
    installed=" (installed ${missing[*]})"
fi

if driver_registered; then
    echo "ensure_odbc: driver [${DRIVER_NAME}] already registered${installed}"
    exit 0
fi

lib="$(dpkg -L tdsodbc | grep -E '/libtdsodbc\.so$' | head -n 1 || true)"
[ -n "$lib" ] && [ -e "$lib" ] || fail "libtdsodbc.so not found in package tdsodbc"

template="$(mktemp)"
trap 'rm -f "$template"' EXIT
printf '[%s]\nDescription=FreeTDS ODBC driver\nDriver=%s\n' "$DRIVER_NAME" "$lib" >"$template"
odbcinst -i -d -f "$template" >/dev/null 2>&1 || fail "odbcinst could not register [${DRIVER_NAME}]"
driver_registered || fail "registering [${DRIVER_NAME}] failed"
echo "ensure_odbc: registered [${DRIVER_NAME}] -> ${lib}${installed}"
