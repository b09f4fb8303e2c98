#!/usr/bin/env bash
# CI stage: the whole project built and its whole test suite run twice more, under
# AddressSanitizer + UndefinedBehaviorSanitizer (preset asan, build-asan) and under ThreadSanitizer
# (preset tsan, build-tsan).
# Any sanitizer report fails the stage: every report halts its process with a non-zero exit, and
# every report is also written to a log directory, so one from a child process counts as well.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
test_jobs=$(scripts/test-jobs.sh)
asan_dir=${ASAN_BUILD_DIR:-build-asan}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
suppressions="$PWD/.ci/sanitizers"

# configure_and_build PRESET DIR: the ordinary build under the preset's sanitizer (MBM_SANITIZE),
# which instruments every C and C++ translation unit and every link (executables and the plug-in
# alike). Warnings are gated by the dev build with -Werror; sanitizer instrumentation makes GCC
# emit extra, spurious ones, so these presets leave -Werror off.
configure_and_build() {
    local preset=$1 dir=$2
    cmake --preset "$preset" -B "$dir" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# run_suite DIR NAME: ctest over the whole suite, with the test presets' options (spelled out, as
# a test preset runs only in its own folder); then fails when any process left a report.
run_suite() {
    local dir=$1 name=$2 reports="$1/sanitizer-reports" status=0
    rm -rf "$reports"
    mkdir -p "$reports"
    local started=$SECONDS
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$test_jobs" || status=$?
    echo "=== $name suite: $((SECONDS - started)) s"
    if compgen -G "$reports/*" >/dev/null; then
        echo "=== $name: sanitizer reports:"
        for report in "$reports"/*; do
            echo "--- $report"
            cat "$report"
        done
        status=1
    fi
    return $status
}

stage_started=$SECONDS

configure_and_build asan "$asan_dir"
asan_reports="$PWD/$asan_dir/sanitizer-reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$asan_reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$asan_reports/ubsan"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp"
asan_status=0
run_suite "$asan_dir" "ASan+UBSan" || asan_status=$?
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

configure_and_build tsan "$tsan_dir"
tsan_reports="$PWD/$tsan_dir/sanitizer-reports"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp:log_path=$tsan_reports/tsan"
tsan_status=0
run_suite "$tsan_dir" "TSan" || tsan_status=$?
unset TSAN_OPTIONS

echo "=== sanitizer stage: $((SECONDS - stage_started)) s (ASan+UBSan status $asan_status, TSan status $tsan_status)"
[ "$asan_status" -eq 0 ] && [ "$tsan_status" -eq 0 ]
