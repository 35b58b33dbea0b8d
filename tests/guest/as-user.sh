#!/bin/sh
# Runs a guest case program as a normal user, as root in the guest: installs the build into
# a fresh prefix (cmake --install, which gives the pass-through helper its capability),
# puts the program beside the installed ones so it finds the helper as they do, starts the
# root server for its gadget requests, and runs it as user 4242 in the groups named.
# usage: as-user.sh BUILD_DIR GROUPS PROGRAM [ARG...]   GROUPS: "disk", "disk,cdrom", ...
set -eu
[ $# -ge 3 ] || { echo "usage: as-user.sh BUILD_DIR GROUPS PROGRAM [ARG...]" >&2; exit 2; }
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
