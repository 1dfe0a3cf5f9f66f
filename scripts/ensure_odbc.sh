#!/usr/bin/env bash
# Make sure unixODBC and the FreeTDS ODBC driver are installed, and that the
# driver is registered in unixODBC under the name "SQL Server".
# Safe to run repeatedly; prints one line describing the outcome.
set -euo pipefail

DRIVER_NAME="SQL Server"

is_root() { [ "$(id -u)" -eq 0 ]; }

have_pkg() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

driver_registered() {
    command -v odbcinst >/dev/null 2>&1 || return 1
    odbcinst -q -d 2>/dev/null | grep -Fxq "[${DRIVER_NAME}]"
}

missing=()
for pkg in unixodbc tdsodbc; do
    have_pkg "$pkg" || missing+=("$pkg")
done

if [ "${#missing[@]}" -eq 0 ] && driver_registered; then
    echo "ensure_odbc: driver [${DRIVER_NAME}] already registered"
    exit 0
fi

if ! is_root; then
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "ensure_odbc: missing packages (${missing[*]}); run this script as root to install them" >&2
    else
        echo "ensure_odbc: driver [${DRIVER_NAME}] is not registered; run this script as root to register it" >&2
    fi
    exit 1
fi

if [ "${#missing[@]}" -gt 0 ]; then
    apt-get update >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null
fi

if driver_registered; then
    echo "ensure_odbc: installed ${missing[*]}; driver [${DRIVER_NAME}] already registered"
    exit 0
fi

lib="$(dpkg -L tdsodbc | grep -E '/libtdsodbc\.so$' | head -n 1 || true)"
if [ -z "$lib" ] || [ ! -e "$lib" ]; then
    echo "ensure_odbc: libtdsodbc.so not found in package tdsodbc" >&2
    exit 1
fi

tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
cat >"$tmp" <<INI
[${DRIVER_NAME}]
Description=FreeTDS ODBC driver
Driver=${lib}
INI
odbcinst -i -d -f "$tmp" >/dev/null

if ! driver_registered; then
    echo "ensure_odbc: registering [${DRIVER_NAME}] failed" >&2
    exit 1
fi
echo "ensure_odbc: registered [${DRIVER_NAME}] -> ${lib}${missing[*]:+ (installed ${missing[*]})}"
