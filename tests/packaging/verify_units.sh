#!/bin/sh
# verify_units.sh EXAMPLES: the packaged systemd units pass
# `systemd-analyze verify` once their paths exist: an instance for a module
# directory that holds an executable tallyrn. Any message counts as a fault,
# since systemd-analyze passes units it only warns about. Exit 77 (skipped)
# without systemd-analyze.
set -eu
examples=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found (Debian: systemd): the units are not checked"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/units" "$tmp/module"
cp "$examples/vendrake-tallyrn@.service" "$examples/vendrake-tallyrn@.timer" "$tmp/units/"
instance=$(systemd-escape --path "$tmp/module")

verify() {
  SYSTEMD_UNIT_PATH="$tmp/units:" systemd-analyze verify --man=no \
    "vendrake-tallyrn@$instance.service" "vendrake-tallyrn@$instance.timer" 2>&1
}

# Without the program in the module's directory the check must fail: the
# instance's paths are the ones verified.
if out=$(verify) || [ -z "$out" ]; then
  echo "systemd-analyze passed the units without the module's program:" >&2
  printf '%s\n' "$out" >&2
  exit 1
fi

printf '#!/bin/sh\nexit 0\n' >"$tmp/module/tallyrn"
chmod 755 "$tmp/module/tallyrn"
status=0
out=$(verify) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (exit code $status):" >&2
  printf '%s\n' "$out" >&2
  exit 1
fi
echo "the units of $instance verify clean"
