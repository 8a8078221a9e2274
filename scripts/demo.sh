#!/usr/bin/env bash
# Builds the library and the demo host (scripts/setup.sh, into build/), then
# runs the demo: by default on a generated volume of tubes of known widths,
# writing its results to demo-out/. Arguments go to the demo (see --help),
# e.g. --input my.raw --size 256x256x128 to filter your own volume.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=build bash scripts/setup.sh -DVASCULON_BUILD_EXAMPLES=ON

out=demo-out
args=("$@")
for ((n = 0; n + 1 < ${#args[@]}; ++n)); do
  if [[ ${args[n]} == --out ]]; then out=${args[n + 1]}; fi
done

echo
build/examples/vasculon_demo --out "$out" "$@"
if [[ " $* " == *" --help "* || " $* " == *" -h "* ]]; then exit 0; fi
echo
echo "PNG (maximum-intensity projections, input | response): $(cd "$out" && pwd)/mip.png"
