#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets with Debian's clang and runs each one for a short while
# (FUZZ_SECONDS, 60 by default), both at once, from the committed seed corpus. A crash, a hang, a
# leak or any sanitizer report fails the stage; the failing input is kept in build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
stage_started=$SECONDS

# clang, its compiler-rt (libFuzzer, ASan, UBSan) and llvm-symbolizer (from llvm-14) for readable
# reports; apt-get only when one is missing.
scripts/install-deps.sh clang libclang-rt-14-dev llvm-14

# The fuzz preset (clang, libFuzzer, ASan + UBSan); its build preset names these same targets.
targets=(fuzz_loader fuzz_read_path)
cmake --preset fuzz -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"
pids=()
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    work="$build_dir/corpus-$name"  # grows across local runs; the committed corpus stays as it is
    mkdir -p "$work"
    dict=()
    [ -f "tests/fuzz/$name.dict" ] && dict=("-dict=tests/fuzz/$name.dict")
    "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "${dict[@]}" \
        "$work" "tests/fuzz/corpus/$name" >"$build_dir/$name.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then
        echo "=== ${targets[$i]}: no finding"
        grep -E '^stat::(number_of_executed_units|new_units_added)' "$build_dir/${targets[$i]#fuzz_}.log" || true
    else
        status=1
        echo "=== ${targets[$i]}: FAILED; its log:"
        tail -n 80 "$build_dir/${targets[$i]#fuzz_}.log"
    fi
done
echo "=== fuzz stage: $((SECONDS - stage_started)) s"
exit $status
