#!/bin/bash
# Fuzz targets: builds them with libFuzzer and the address and
# undefined-behaviour sanitizers (clang), replays every regression input,
# then runs each target for a fixed time on a copy of its seed corpus with a
# fixed seed. A crash, sanitizer report, failed check, hang or memory blow-up
# fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null

seconds=${QUORVEX_FUZZ_SECONDS:-120}
build=build/fuzz  # the preset's binary directory
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# libFuzzer's options for every run: a hang is an input that takes 30 s.
options=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1)

for target in stream slice api container; do
    fuzzer=$build/fuzz/fuzz_$target
    [[ -x $fuzzer ]] || { echo "---- fuzz_$target: not built"; continue; }
    mkdir -p "$work/$target/artifacts"

    # Regression inputs: given as files, libFuzzer runs each once. fuzz_api
    # takes whole streams, so it replays the stream target's inputs as well.
    regressions=("fuzz/regression/$target")
    [[ $target == api ]] && regressions+=(fuzz/regression/stream)
    mapfile -t cases < <(find "${regressions[@]}" -type f 2>/dev/null | sort)
    if ((${#cases[@]} > 0)); then
        echo "---- fuzz_$target: ${#cases[@]} regression inputs"
        if ! "$fuzzer" "${options[@]}" -artifact_prefix="$work/$target/artifacts/" "${cases[@]}" \
                >"$work/$target/replay.log" 2>&1; then
            tail -n 60 "$work/$target/replay.log"
            echo "fuzz_$target fails on a regression input"
            exit 1
        fi
    fi

    # A time-boxed run on a copy of the seeds, so that the corpus in the
    # repository stays as it is.
    seeds=fuzz/seeds/$target
    [[ -d $seeds ]] || seeds=fuzz/seeds/stream  # fuzz_api takes whole streams too
    echo "---- fuzz_$target: ${seconds} s from $seeds"
    cp -r "$seeds" "$work/$target/corpus"
    if ! "$fuzzer" "${options[@]}" -seed=1 -max_total_time="$seconds" -dict=fuzz/start_codes.dict \
            -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" >"$work/$target/run.log" 2>&1; then
        tail -n 80 "$work/$target/run.log"
        for artifact in "$work/$target/artifacts"/*; do
            [[ -e $artifact ]] || continue
            echo "finding $(basename "$artifact") (base64):"
            base64 -w 0 "$artifact"
            echo
        done
        echo "fuzz_$target found a fault"
        exit 1
    fi
    # The last status line (executions, coverage, features, corpus) and the totals.
    grep -E '^#[0-9]+' "$work/$target/run.log" | tail -n 1
    grep -E '^(Done|stat::)' "$work/$target/run.log"
done
echo "fuzz targets: no findings"
