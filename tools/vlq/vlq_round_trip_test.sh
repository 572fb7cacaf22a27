#!/usr/bin/env bash
# Packs a folder with each version and codec, verifies, extracts and
# compares the extracted tree byte for byte with the original.
set -euo pipefail
vlq="$1"
source_tree="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/deep/er"
cp -r "$source_tree" "$work/src/tree"
head -c 70000 /dev/urandom > "$work/src/deep/er/noise.bin"
: > "$work/src/empty"
printf x > "$work/src/one"
for version in 1 3; do
  for codec in none zlib bzip2 lzma sparse-zlib; do
    "$vlq" pack "$work/a.vlq" "$work/src" --version "$version" --codec "$codec" --sector 4096
    "$vlq" verify "$work/a.vlq" "$work/src"
    rm -rf "$work/out"
    "$vlq" extract "$work/a.vlq" "$work/out"
    diff -r "$work/src" "$work/out"
  done
done
"$vlq" pack "$work/c.vlq" "$work/src" --chunk 4096 --compress-tables
"$vlq" verify "$work/c.vlq" "$work/src"
printf changed > "$work/src/one"
if "$vlq" verify "$work/c.vlq" "$work/src" 2>/dev/null; then
  echo "verify missed a changed file" >&2
  exit 1
fi
