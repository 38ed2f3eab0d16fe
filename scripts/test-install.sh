#!/usr/bin/env bash
# The installed-package test: `pip install --no-build-isolation .` with Debian's pip into
# a fresh virtual environment that sees the system's packages, offline; the wheel it builds
# must be a stable-ABI one; then a smoke script runs from outside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_NO_CACHE_DIR=1
"$work/venv/bin/pip" install --no-build-isolation "$src" >"$work/pip.log" 2>&1 || {
  cat "$work/pip.log" >&2
  echo "install: pip install failed" >&2
  exit 1
}
if ! grep -Eq "Created wheel for pelorin: filename=pelorin-[^ ]*-cp311-abi3-linux_[a-z0-9_]+\.whl" "$work/pip.log"; then
  grep -E "Created wheel|Successfully" "$work/pip.log" >&2 || true
  echo "install: the wheel is not a cp311-abi3 wheel" >&2
  exit 1
fi
cp tests/install/smoke.py "$work/"
cd "$work"
env -u PYTHONPATH "$work/venv/bin/python" smoke.py
