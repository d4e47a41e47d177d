#!/bin/sh
# need-packages.sh WHAT PACKAGE...: makes sure the Debian packages that WHAT
# (such as "make test") uses are installed. Run as root it installs the missing ones
# with apt-get, saying which; otherwise it stops (exit 1) with the line that
# installs them. On a system without dpkg it only names what it would need.
set -eu
what=$1
shift

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$what: no dpkg here; it needs (Debian names): $*" >&2
  exit 0
fi

missing=""
for pkg in "$@"; do
  # dpkg-query also knows removed packages whose configuration stayed:
  # only "install ok installed" counts.
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) || status=""
  [ "$status" = "install ok installed" ] || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
missing=${missing# }

if [ "$(id -u)" -ne 0 ]; then
  echo "$what needs Debian packages that are not installed: $missing" >&2
  echo "Install them with:" >&2
  echo "    sudo apt-get install -y $missing" >&2
  exit 1
fi
echo "$what: installing the Debian packages it needs: $missing"
apt-get update
# shellcheck disable=SC2086 # one word per package
DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
