#!/usr/bin/env bash
# libFuzzer targets of the parsers (fuzz/), built with Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/. (scripts/test.sh replays the seed corpora
# without libFuzzer, in its GCC sanitizer build: the CTest tests labelled "fuzz".)
#   scripts/fuzz.sh smoke             build, then run each target once over its seed corpus
#   scripts/fuzz.sh run [SECONDS] [TARGET...]
#                                     fuzz each target (default: all) for SECONDS (default 300)
#                                     with two workers; new inputs go to build-fuzz/run/<target>/corpus
# Exits non-zero on a build failure, a crash, a sanitizer report or a failed property.
# Reproducers are written to build-fuzz/run/<target>/artifacts/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

root=$(pwd)
targets=(request json multipart clean_path query range)
mode=${1:-smoke}
shift || true

build() {
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
        -DPAWLERT_FUZZ=ON -DPAWLERT_TESTS=OFF -DPAWLERT_WERROR=ON >/dev/null
    cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
}

# Dictionary option of a target, when it has one.
dict() {
    [[ -f $root/fuzz/dict/$1.dict ]] && echo "-dict=$root/fuzz/dict/$1.dict" || true
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

case $mode in
smoke)
    build
    for t in "${targets[@]}"; do
        log=build-fuzz/smoke-$t.log
        if build-fuzz/fuzz/fuzz_$t -runs=0 $(dict "$t") fuzz/corpus/$t >"$log" 2>&1; then
            echo "fuzz_$t: $(grep -o 'INITED.*\|DONE.*' "$log" | tail -n 1)"
        else
            cat "$log" >&2
            echo "fuzz_$t failed over fuzz/corpus/$t" >&2
            exit 1
        fi
    done
    ;;
run)
    seconds=${1:-300}
    shift || true
    (($#)) && targets=("$@")
    build
    status=0
    for t in "${targets[@]}"; do
        # Two workers; each writes fuzz-<n>.log in the run directory, and new inputs go
        # to the working corpus (the seeds in fuzz/corpus are read, never written).
        dir=$root/build-fuzz/run/$t
        rm -rf "$dir/artifacts" && mkdir -p "$dir/corpus" "$dir/artifacts"
        rm -f "$dir"/fuzz-*.log
        echo "== fuzz_$t: ${seconds}s, 2 workers"
        (cd "$dir" && "$root/build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -jobs=2 -workers=2 \
            -print_final_stats=1 -artifact_prefix="$dir/artifacts/" $(dict "$t") \
            corpus "$root/fuzz/corpus/$t" >/dev/null 2>&1) || true
        awk '/^stat::number_of_executed_units/ {runs += $2} /^stat::average_exec_per_sec/ {rate += $2}
             END {printf "executions: %d, executions per second (both workers): %d\n", runs, rate}' "$dir"/fuzz-*.log
        if compgen -G "$dir/artifacts/*" >/dev/null || grep -q 'ERROR: \|runtime error\|property failed' "$dir"/fuzz-*.log; then
            status=1
            echo "fuzz_$t FAILED: see $dir/fuzz-*.log and $dir/artifacts/" >&2
        else
            echo "fuzz_$t: no failures"
        fi
    done
    exit "$status"
    ;;
*)
    echo "usage: scripts/fuzz.sh smoke | run [seconds] [target...]" >&2
    exit 2
    ;;
esac
