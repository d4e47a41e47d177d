#!/bin/sh
# fuzz/run.sh BUILD SECONDS: runs each fuzz target built in BUILD for SECONDS
# on its seed corpus (fuzz/corpus/<target>, read only: what the fuzzer adds
# goes to BUILD/corpus/<target>). Fails on any finding, printing each
# finding's input in base64 so that the log keeps it; the files stay in
# BUILD/findings/<target>.
set -u
build=$1
seconds=$2
cd "$(dirname "$0")/.."
status=0
for target in units run; do
  findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$findings" "$build/corpus/$target"
  echo "--- fuzzing $target for $seconds s"
  "$build/fuzz/tallyrn_fuzz_$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$build/corpus/$target" "fuzz/corpus/$target" || status=1
  for finding in "$findings"/*; do
    [ -f "$finding" ] || continue
    status=1
    echo "--- finding of $target: $finding ($(wc -c <"$finding") bytes), base64:"
    base64 "$finding"
    echo "--- replay: $build/fuzz/tallyrn_fuzz_$target $finding"
  done
done
[ "$status" -eq 0 ] && echo "--- fuzzing found nothing"
exit "$status"
