#!/usr/bin/env bash
# The packaged system unit under the machine's own systemd, with every one of
# its settings in force. systemd is started as the first process of namespaces
# of its own (mounts, processes, network, host name, IPC, control groups) on a
# throw-away root: the machine's root file system seen through an overlay
# whose changes go to a tmpfs, with /proc/sys and /sys read-only, a /dev of
# its own and the units that set up the kernel masked, as a container manager
# would have it. There the package is installed with dpkg (its scripts talk
# to that systemd), the unit enabled and started, and real requests go to it
# on that network: a book, a booklist, the owner page, the shelf read again
# after a book is added, and nothing from an address outside the allow list.
# A reinstall restarts it, a stop ends it with status 0; then the user unit
# serves a user's ~/library, and the purge takes the package away.
#
# service_sandbox.sh WORK_DIR DEB BOOK (run by package_test.sh, as root)
set -euo pipefail

fail() { echo "FAIL: $*"; exit 1; }

# The first process of the namespaces: lays out the root and becomes systemd.
if [ "${1:-}" = --init ]; then
  layer=$2
  root=$layer/root
  mount -t tmpfs tmpfs "$layer"
  mkdir "$layer/upper" "$layer/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
  mount -t proc proc "$root/proc"
  mount --bind "$root/proc/sys" "$root/proc/sys"
  mount -o remount,bind,ro "$root/proc/sys"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
  for node in null zero full random urandom tty; do
    : >"$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  : >"$root/dev/console"
  mount --bind /dev/null "$root/dev/console"
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs tmpfs "$root/run"
  for unit in kmod-static-nodes.service modprobe@.service systemd-modules-load.service systemd-sysctl.service \
              systemd-binfmt.service proc-sys-fs-binfmt_misc.automount systemd-timesyncd.service systemd-pstore.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
  done
  ip link set lo up
  mkdir "$root/.old"
  cd "$root"
  pivot_root . .old
  cd /
  umount -l /.old
  rmdir /.old
  exec env -i container=pagora-test PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd --unit=basic.target
fi

work=$1
deb=$2
book=$3
layer=$work/sandbox
cgroup2=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
[ -n "$cgroup2" ] || fail "no cgroup2 hierarchy is mounted"
group=$cgroup2/pagora-sandbox-$$
init=""
launcher=""
# On the way out: the namespaces end with their first process; their control
# groups are then empty and go too.
finish() {
  set +e
  if [ -n "$init" ]; then kill -KILL "$init" 2>/dev/null; fi
  # unshare ends its child, the first process, when it ends itself.
  if [ -n "$launcher" ]; then kill -TERM "$launcher" 2>/dev/null; wait "$launcher" 2>/dev/null; fi
  for _ in $(seq 50); do
    [ -d "$group" ] || break
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.1
  done
}
trap finish EXIT
mkdir -p "$layer" "$group"
# shellcheck disable=SC2016 # expanded by the inner shell
setsid bash -c 'echo $$ >"$1/cgroup.procs" && exec unshare --cgroup --mount --pid --fork --kill-child --net --uts --ipc --propagation private bash "$2" --init "$3"' \
  _ "$group" "$0" "$layer" >"$work/sandbox.log" 2>&1 </dev/null &
launcher=$!
for _ in $(seq 100); do
  init=""
  read -r init _ <"/proc/$launcher/task/$launcher/children" 2>/dev/null || true
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
  init=""
  sleep 0.1
done
[ -n "$init" ] || fail "systemd did not start: $(tail -n 5 "$work/sandbox.log")"
inside() { nsenter -t "$init" -m -p -n -u -i -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
on_its_network() { nsenter -t "$init" -n "$@"; }
state=""
for _ in $(seq 100); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.1
done
case $state in running | degraded) ;; *) fail "systemd did not come up: $state" ;; esac

# An address of that network outside the allow list (a documentation range,
# on a veth pair that exists only there), so that the start-up lines name it.
outside=198.51.100.7
on_its_network ip link add pagora0 type veth peer name pagora1
on_its_network ip addr add "$outside/24" dev pagora0
on_its_network ip link set pagora0 up
on_its_network ip link set pagora1 up

inside mkdir -p /srv/pagora-test
cp "$deb" "$book" "/proc/$init/root/srv/pagora-test/"
inside dpkg --no-triggers --install "/srv/pagora-test/$(basename "$deb")" >"$work/sandbox-dpkg.log" 2>&1 ||
  fail "dpkg --install under systemd: $(tail -n 5 "$work/sandbox-dpkg.log")"
inside systemctl enable --now pagora.service >>"$work/sandbox-dpkg.log" 2>&1 || fail "systemctl enable --now pagora failed"

journal() { inside journalctl -u pagora.service -o cat --no-pager; }
# wait_for TEXT: bounded wait for a line of the service's journal.
wait_for() {
  for _ in $(seq 100); do
    journal | grep -qxF "$1" && return 0
    sleep 0.1
  done
  fail "the journal has no line '$1': $(journal | tail -n 20)"
}
wait_for "Loaded 0 files in bookshelf"
wait_for "Reader proxy: $outside port 9090"
[ "$(inside systemctl is-active pagora.service)" = active ] || fail "pagora.service is not active: $(journal | tail -n 20)"

# A book copied into the shelf is read after the shelf has been quiet.
inside cp "/srv/pagora-test/$(basename "$book")" /var/lib/pagora/shelf/
wait_for "Loaded 1 files in bookshelf"
proxy() { on_its_network curl -s --max-time 5 -x 127.0.0.1:9090 "$@"; }
line=$(proxy 'http://books.any.name/bookshelf/default.asp?INDEX=0&REQUEST=20' | sed -n 2p)
url=$(cut -f 6 <<<"$line")
[[ $url == http://books.any.name/bookshelf/getbook\?* ]] || fail "the booklist under systemd: '$line'"
proxy -o "$work/sandbox-book" "$url" || fail "the download under systemd failed"
cmp -s "$work/sandbox-book" "$book" || fail "the download under systemd is not the book"
on_its_network curl -s --max-time 5 http://127.0.0.1:9090/ | grep -q '<title>Pagora</title>' ||
  fail "no owner page under systemd"
# From an address outside the allow list nothing gets through.
if on_its_network curl -s --max-time 2 --interface "$outside" -o /dev/null "http://$outside:9090/"; then
  fail "a connection from $outside got through the unit's IP address filter"
fi

# A reinstall stops the service and starts it again (a new process).
before=$(inside systemctl show -P MainPID pagora.service)
inside dpkg --no-triggers --install "/srv/pagora-test/$(basename "$deb")" >>"$work/sandbox-dpkg.log" 2>&1 ||
  fail "the reinstall under systemd: $(tail -n 5 "$work/sandbox-dpkg.log")"
after=$(inside systemctl show -P MainPID pagora.service)
[ "$(inside systemctl is-active pagora.service)" = active ] && [ "$after" != "$before" ] ||
  fail "the reinstall did not restart pagora.service (main process $before, then $after)"

# SIGTERM: a gentle stop with status 0.
inside systemctl stop pagora.service
[ "$(inside systemctl show -P Result pagora.service)" = success ] &&
  [ "$(inside systemctl show -P ExecMainStatus pagora.service)" = 0 ] ||
  fail "the stop did not end with status 0: $(journal | tail -n 5)"

# The user unit, in the session manager of a user of that root: it makes
# ~/library with its three folders and serves them.
inside useradd --create-home --uid 1990 reader-owner
inside systemctl start user@1990.service
as_owner() { inside runuser -u reader-owner -- env XDG_RUNTIME_DIR=/run/user/1990 "$@"; }
as_owner systemctl --user enable --now pagora.service >>"$work/sandbox-dpkg.log" 2>&1 || fail "systemctl --user enable --now pagora failed"
for _ in $(seq 50); do
  on_its_network curl -s --max-time 5 -o /dev/null http://127.0.0.1:9090/ && break
  sleep 0.1
done
on_its_network curl -s --max-time 5 http://127.0.0.1:9090/ | grep -q '<title>Pagora</title>' ||
  fail "the user unit does not serve: $(as_owner journalctl --user -u pagora.service -o cat --no-pager | tail -n 5)"
inside test -d /home/reader-owner/library/shelf -a -d /home/reader-owner/library/store -a -d /home/reader-owner/library/content ||
  fail "the user unit did not make ~/library and its folders"
[ "$(as_owner systemctl --user is-active pagora.service)" = active ] || fail "the user unit is not active"
as_owner systemctl --user stop pagora.service
[ "$(as_owner systemctl --user show -P Result pagora.service)" = success ] || fail "the user unit did not stop cleanly"

inside dpkg --no-triggers --purge pagora >>"$work/sandbox-dpkg.log" 2>&1 || fail "the purge under systemd failed"
inside test ! -e /var/lib/private/pagora || fail "the purge left /var/lib/private/pagora"
[ "$(inside systemctl show -P LoadState pagora.service)" = not-found ] || fail "systemd still has pagora.service after the purge"
echo "both units under systemd passed"
