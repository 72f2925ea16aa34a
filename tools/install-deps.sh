#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# Does nothing when everything is already there.
set -e
need=""
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

have_cmd cmake || need="$need cmake"
have_cmd g++ || need="$need g++"
have_cmd make || need="$need make"
have_pkg libgtest-dev || need="$need libgtest-dev"
have_cmd python3 || need="$need python3"
have_cmd ip || need="$need iproute2"
have_cmd setpriv || need="$need util-linux"

[ -z "$need" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$need (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing:$need"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $need
