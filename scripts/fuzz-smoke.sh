#!/usr/bin/env bash
# Builds the libFuzzer targets of tools/fuzz with clang in build/fuzz and
# runs each for a few seconds; any crash, leak, hang or sanitizer report
# fails the run.
#   scripts/fuzz-smoke.sh                 5 seconds per target
#   FUZZ_SECONDS=60 scripts/fuzz-smoke.sh a longer run
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-5}"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$root/tools/fuzz" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" -j 4

for target in json_reader plist_reader launch_options manifest_reader partial_file \
    archive_explode archive_sparse archive_vcomp archive_tables elf_symbols agent_reply archive_patch patch_reply \
    archive_open archive_sessions archive_header range_transport url_answer pipe_frame ui_layout; do
  corpus="$build/corpus/$target"      # grows from run to run, never committed
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  dict=()
  dict_file="$root/tools/fuzz/${target%%_*}.dict"   # json.dict for json_*, plist.dict for plist_*
  [[ $target == agent_* ]] && dict_file="$root/tools/fuzz/json.dict"   # agent replies are JSON
  [ -f "$dict_file" ] && dict=(-dict="$dict_file")
  echo "fuzz-smoke: $target for ${seconds}s"
  "$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" "${dict[@]}" \
    "$corpus" "$root/tools/fuzz/corpus/$target"
done
echo "fuzz-smoke: no crash"
