#!/usr/bin/env bash
# Sets up the machine, builds, and runs the service in a terminal with a throw-away
# registry and event folder. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh plain

work=$(mktemp -d -t vks-demo.XXXXXX)
export VKS_REGISTRY_ROOT=$work/registry
export VKS_EVENT_DIR=$work/events
export VKS_LOG_DIR=$work/log
export TMPDIR=$work/tmp
mkdir -p "$VKS_LOG_DIR" "$TMPDIR"
echo "run: registry, events, logs and downloads under $work"
exec build/bin/VKSUpdateService --console
