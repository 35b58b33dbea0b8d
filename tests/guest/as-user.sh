#!/bin/sh
# Runs a guest case program as a normal user, as root in the guest: installs the build into
# a fresh prefix (cmake --install, which gives the pass-through helper its capability),
# puts the program beside the installed ones so it finds the helper as they do, starts the
# root server for its gadget requests, and runs it as user 4242 in the groups named.
# With --nosuid the install onto a nosuid mount must fail with that cause, and the prefix is
# then mounted nosuid under the installed programs, so that the helper has no capability.
# usage: as-user.sh [--nosuid] BUILD_DIR GROUPS PROGRAM [ARG...]   GROUPS: "disk", "disk,cdrom", ...
set -eu
nosuid=
if [ "${1:-}" = "--nosuid" ]; then nosuid=1; shift; fi
[ $# -ge 3 ] || { echo "usage: as-user.sh [--nosuid] BUILD_DIR GROUPS PROGRAM [ARG...]" >&2; exit 2; }
build=$1 groups=$2 program=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
prefix=/tmp/prefix
uid=4242

# The build folder is read-only here, and the install writes its manifest into it.
mkdir -p /tmp/overlay/upper /tmp/overlay/work
mount -t overlay overlay -o "lowerdir=$build,upperdir=/tmp/overlay/upper,workdir=/tmp/overlay/work" "$build"
if ! cmake --install "$build" --prefix "$prefix" > /tmp/install.log 2>&1; then
  cat /tmp/install.log
  echo "as-user.sh: cmake --install $build failed"
  exit 1
fi
grep -i "capability" /tmp/install.log || true
if [ -n "$nosuid" ]; then
  mkdir -p /tmp/nosuid
  mount -t tmpfs -o nosuid tmpfs /tmp/nosuid
  if cmake --install "$build" --prefix /tmp/nosuid/prefix > /tmp/install-nosuid.log 2>&1 ||
     ! grep -q "mounted nosuid" /tmp/install-nosuid.log; then
    cat /tmp/install-nosuid.log
    echo "as-user.sh: the install onto a nosuid mount did not fail with that cause"
    exit 1
  fi
  echo "as-user.sh: the install onto a nosuid mount failed with that cause, as it must"
  mount --bind "$prefix" "$prefix"
  mount -o remount,bind,nosuid "$prefix"
fi
cp "$program" "$prefix/bin/"
gids=
for g in $(echo "$groups" | tr ',' ' '); do
  gid=$(getent group "$g" | cut -d: -f3)
  [ -n "$gid" ] || { echo "as-user.sh: no group $g"; exit 1; }
  gids=${gids:+$gids,}$gid
done
mkdir -p /tmp/user-home
chown "$uid:$uid" /tmp/user-home
# The user has a name, as on a desktop: a session bus looks it up and refuses to start without.
if ! getent passwd "$uid" > /dev/null; then
  { cat /etc/passwd; echo "kvuser:x:$uid:$uid:KV tools user:/tmp/user-home:/bin/sh"; } > /tmp/passwd
  mount --bind /tmp/passwd /etc/passwd
fi

requests=/run/kvguest/requests
mkdir -p "$requests"
chmod 1777 "$requests"
"$here/gadget.sh" serve "$requests" &
server=$!
status=0
HOME=/tmp/user-home KV_GADGET_REQUESTS=$requests \
  setpriv --reuid="$uid" --regid="$uid" --groups="$gids" --inh-caps=-all \
  "$prefix/bin/$(basename "$program")" "$@" || status=$?
kill "$server"
exit "$status"
