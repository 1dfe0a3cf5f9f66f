#!/usr/bin/env bash
# The test command: makes sure the database servers and the ODBC driver are there, builds the
# package into .venv and runs the test suite. Extra arguments go to pytest.
#
# The tests run in parallel worker processes (pytest-xdist): one per core, at most 8, or
# BRISOVA_TEST_WORKERS of them (1: no workers, in this process). Giving -n yourself, or
# -p no:xdist, overrides that.
#
#   scripts/test.sh --sanitize [pytest arguments]
# builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-asan
# (build tree build/asan/) and runs the suite with the sanitizer runtimes preloaded into the
# interpreter. Python's own allocator is switched to malloc so that the sanitizer sees every
# object; leak detection is off (the interpreter keeps memory until exit by design: reference
# leaks are tested in tests/reliability). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
    sanitize=1
    shift
fi

parallel=()
workers=${BRISOVA_TEST_WORKERS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
if ! [[ "$workers" =~ ^[1-9][0-9]*$ ]]; then
    echo "test.sh: BRISOVA_TEST_WORKERS must be a number of workers, 1 or more (got '$workers')" >&2
    exit 2
fi
case " $* " in
    *" -n "*|*" -n="*|*" -n"[0-9]*|*" --numprocesses"*|*" no:xdist "*|*" -pno:xdist "*) ;;
    *) if [ "$workers" -gt 1 ]; then parallel=(-n "$workers" --dist worksteal); fi ;;
esac

bash scripts/ensure_services.sh
if [ -f scripts/ensure_odbc.sh ]; then bash scripts/ensure_odbc.sh; fi

python=${PYTHON:-python3}
venv=.venv
build_args=()
if [ "$sanitize" = 1 ]; then
    venv=.venv-asan
    build_args=(-C cmake.define.BRISOVA_SANITIZE=ON -C cmake.build-type=RelWithDebInfo
                -C "build-dir=build/asan/{wheel_tag}")
fi
if [ ! -x "$venv/bin/python" ]; then "$python" -m venv "$venv"; fi
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q "${build_args[@]}" ".[test]"

if [ "$sanitize" = 0 ]; then
    exec "$venv/bin/python" -m pytest -p no:cacheprovider ${parallel[@]+"${parallel[@]}"} "$@"
fi

# The runtimes of the compiler that built the modules; they must be loaded first.
cxx=${CXX:-c++}
runtimes=()
for lib in libasan.so libubsan.so; do
    path=$("$cxx" -print-file-name="$lib")
    if [ ! -e "$path" ]; then
        echo "test.sh: $cxx has no $lib (install its sanitizer runtimes)" >&2
        exit 1
    fi
    runtimes+=("$(readlink -f "$path")")
done
export LD_PRELOAD="${runtimes[*]}"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$venv/bin/python" -m pytest -p no:cacheprovider ${parallel[@]+"${parallel[@]}"} "$@"
