#!/usr/bin/env bash
# Runs every fuzz target briefly (FUZZ_SECONDS each) from its seed corpus.
set -euo pipefail
dir="$1"
seconds="${FUZZ_SECONDS:-30}"
shopt -s nullglob
for target in "$dir"/fuzz/*_fuzz; do
  name="$(basename "$target")"
  corpus="$(mktemp -d)"
  seeds="fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 "$corpus"
  rm -rf "$corpus"
done
