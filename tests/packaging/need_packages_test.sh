#!/bin/sh
# need_packages_test.sh SCRIPT: tools/need-packages.sh on a machine it
# cannot change, with dpkg-query, apt-get and id stood in for on PATH: what
# it finds missing, what it runs as root, and the line it stops with as
# another user.
set -eu
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# Installed: every package but those in MISSING; REMOVED ones have only
# their configuration left.
cat >"$tmp/bin/dpkg-query" <<'FAKE'
#!/bin/sh
for p in $MISSING; do [ "$p" = "$3" ] && exit 1; done
for p in $REMOVED; do [ "$p" = "$3" ] && { printf 'deinstall ok config-files'; exit 0; }; done
printf 'install ok installed'
FAKE
cat >"$tmp/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$CALLS"
FAKE
cat >"$tmp/bin/id" <<'FAKE'
#!/bin/sh
echo "$USER_ID"
FAKE
chmod +x "$tmp/bin/"*

faults=0
# case NAME USER_ID MISSING REMOVED EXPECTED_STATUS EXPECTED_OUTPUT EXPECTED_CALLS
case_() {
  : >"$tmp/calls"
  status=0
  out=$(env -u DEBIAN_FRONTEND PATH="$tmp/bin:$PATH" USER_ID="$2" MISSING="$3" REMOVED="$4" CALLS="$tmp/calls" \
    sh "$script" "make demo" cmake g++ nlohmann-json3-dev 2>&1) || status=$?
  calls=$(cat "$tmp/calls")
  if [ "$status" != "$5" ] || [ "$out" != "$6" ] || [ "$calls" != "$7" ]; then
    printf '%s: exit %s, output:\n%s\napt-get calls:\n%s\n' "$1" "$status" "$out" "$calls" >&2
    faults=$((faults + 1))
  fi
}

case_ "all there, as a user" 1000 "" "" 0 "" ""
case_ "all there, as root" 0 "" "" 0 "" ""
case_ "two missing, as a user" 1000 "cmake nlohmann-json3-dev" "" 1 \
"make demo needs Debian packages that are not installed: cmake nlohmann-json3-dev
Install them with:
    sudo apt-get install -y cmake nlohmann-json3-dev" ""
case_ "configuration left only, as a user" 1000 "" "g++" 1 \
"make demo needs Debian packages that are not installed: g++
Install them with:
    sudo apt-get install -y g++" ""
case_ "two missing, as root" 0 "cmake g++" "" 0 \
"make demo: installing the Debian packages it needs: cmake g++" \
"apt-get update (DEBIAN_FRONTEND=)
apt-get install -y cmake g++ (DEBIAN_FRONTEND=noninteractive)"
[ "$faults" -eq 0 ]
