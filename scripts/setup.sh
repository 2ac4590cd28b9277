#!/usr/bin/env bash
# Installs what the project needs. Idempotent: when every package is there it asks no registry.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(grep -v '^\s*#' scripts/packages.txt | grep -v '^\s*$')
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Some machines carry a Node.js build that bundles npm; Debian's npm package would conflict with it.
if ! command -v npm >/dev/null 2>&1; then missing+=("npm"); fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A comma locale for the tests of the number readers (GTK takes the locale from the environment).
if ! locale -a 2>/dev/null | grep -qix 'fr_FR.utf8'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO localedef -i fr_FR -c -f UTF-8 fr_FR.UTF-8
fi

# The front end's packages, once the front end exists.
if [ -f apps/desktop/ui/package.json ]; then
  if [ ! -d apps/desktop/ui/node_modules ] || [ apps/desktop/ui/package-lock.json -nt apps/desktop/ui/node_modules/.package-lock.json ]; then
    (cd apps/desktop/ui && npm ci --no-audit --no-fund)
  fi
fi
