#!/usr/bin/env bash
# Packs a folder, signs it with the stand-in package key and authenticates
# it with the public half; one changed byte of the archive fails it, and
# the build's own verification key never takes the stand-in's signature.
set -euo pipefail
vlq="$1"
key_tool="$2"
source_tree="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_tree" "$work/src"
"$key_tool" private > "$work/signing.key"
"$key_tool" public > "$work/verification.key"
"$vlq" pack "$work/a.vlq" "$work/src"
if "$vlq" verify "$work/a.vlq" --key "$work/verification.key" > /dev/null; then
  echo "an unsigned archive authenticated" >&2
  exit 1
fi
"$vlq" sign "$work/a.vlq" "$work/signing.key"
"$vlq" verify "$work/a.vlq" "$work/src"
out=$("$vlq" verify "$work/a.vlq" --key "$work/verification.key")
grep -q "(result 5)" <<< "$out" || { echo "signed archive: $out" >&2; exit 1; }
if out=$("$vlq" verify "$work/a.vlq"); then
  echo "the build's default key took the stand-in's signature: $out" >&2
  exit 1
fi
# One byte of the archive changed (inside the first file's data).
printf '\xa5' | dd of="$work/a.vlq" bs=1 seek=300 conv=notrunc status=none
if out=$("$vlq" verify "$work/a.vlq" --key "$work/verification.key"); then
  echo "a changed archive authenticated: $out" >&2
  exit 1
fi
grep -q "(result 1, error 1244)" <<< "$out" || { echo "changed archive: $out" >&2; exit 1; }
