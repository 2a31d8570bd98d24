#!/usr/bin/env bash
# Builds the Debian package from the source tree with the package preset,
# checks it with lintian, unpacks it into a temporary folder and tries what it
# holds there: the packaged files, both units through systemd-analyze (the
# system unit's exposure at most 1.5, its system call filter letting through
# what the server calls), the binary's usage text and real requests to the
# unpacked server. Then it installs the package, upgrades a stand-in for 0.2-1
# to it, reinstalls, removes and purges it in a throw-away root, and checks
# what the maintainer scripts did to the units and that the purge leaves the
# root as it was before the install. Last, with PAGORA_SERVICE_SANDBOX=1,
# service_sandbox.sh runs both units under the machine's own systemd in
# namespaces of its own.
#
# package_test.sh SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when a tool is missing or it is not run as root (the
# throw-away root needs a mount namespace of its own), except with CI set:
# CI installs the tools and runs as root, so there that fails.
set -euo pipefail

fail() { echo "FAIL: $*"; exit 1; }

# The units' state as the stand-in systemctl keeps it in the throw-away root:
# one line per state-changing call, and a file per running unit.
actions() { tr '\n' '|' <"$root_dir/run/standin/actions"; : >"$root_dir/run/standin/actions"; }
running() { ls "$root_dir/run/standin/active" | tr '\n' ' '; }
# A listing of the parts of the root a package can change, without dpkg's own
# database and log and the folders that apt and other programs change
# meanwhile; a file's size and modification time stand for its bytes.
listing() {
  (cd "$root_dir" &&
    find etc usr var opt srv -xdev \( -path var/lib/dpkg -o -path var/log/dpkg.log -o -path var/log/apt \
           -o -path var/lib/apt -o -path var/cache/apt -o -path var/tmp \) -prune \
         -o -type d -printf 'd %M %u:%g %p\n' -o -type f -printf 'f %M %u:%g %s %T@ %p\n' \
         -o -printf '%y %M %u:%g %p -> %l\n') | LC_ALL=C sort
}
# dpkg in the throw-away root, as root there. Triggers of other packages (the
# man page index) are left pending: they are not this package's doing.
in_root() { chroot "$root_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
dpkg_in_root() {
  echo "dpkg $*" >>"$work/lifecycle.log"
  in_root dpkg --no-triggers "$@" >>"$work/lifecycle.log" 2>&1 || fail "dpkg $* in the throw-away root: $(tail -n 5 "$work/lifecycle.log")"
}
expect_actions() {
  local got
  got=$(actions)
  [ "$got" = "$2" ] || fail "$1: systemctl was called for '$got', not '$2'"
}
expect_running() {
  local got
  got=$(running)
  [ "$got" = "$2" ] || fail "$1: running units '$got', not '$2'"
}
wants=etc/systemd/system/multi-user.target.wants

# Runs in a mount namespace of its own (unshare -m). The throw-away root is
# this machine's root file system seen through an overlay whose changes go to
# a tmpfs, so that dpkg and the maintainer scripts change only a copy that goes
# with the namespace. /run is empty but for /run/systemd/system, as on a
# machine whose systemd is up, so the scripts call Debian's own deb-systemd-helper
# and deb-systemd-invoke, which call systemctl: a stand-in that records the
# calls that change something and keeps which units run.
lifecycle() {
  work=$1
  local deb=$2 old_deb=$3 layer=$1/throwaway before
  root_dir=$layer/root
  mkdir -p "$layer"
  mount -t tmpfs tmpfs "$layer"
  mkdir "$layer/upper" "$layer/work" "$root_dir"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root_dir"
  [ -x "$root_dir/bin/sh" ] && [ ! -e "$root_dir$layer/upper" ] || fail "the throw-away root is not an overlay of /"
  mount --bind /dev "$root_dir/dev"
  mount -t tmpfs tmpfs "$root_dir/run"
  mkdir -p "$root_dir/run/systemd/system" "$root_dir/run/standin/active"
  : >"$root_dir/run/standin/actions"
  cat >"$work/systemctl" <<'EOF'
#!/bin/sh
command=""
units=""
for arg; do
  case $arg in
    -*) ;;
    *) if [ -z "$command" ]; then command=$arg; else units="$units $arg"; fi ;;
  esac
done
case $command in
  is-enabled)
    for unit in $units; do
      ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1 || { echo disabled; exit 1; }
    done
    echo enabled ;;
  is-active)
    for unit in $units; do [ -e /run/standin/active/"$unit" ] || exit 3; done ;;
  start | restart)
    echo "$command$units" >>/run/standin/actions
    for unit in $units; do : >/run/standin/active/"$unit"; done ;;
  stop)
    echo "$command$units" >>/run/standin/actions
    for unit in $units; do rm -f /run/standin/active/"$unit"; done ;;
  *)
    echo "$command$units" >>/run/standin/actions ;;
esac
exit 0
EOF
  chmod +x "$work/systemctl"
  mount --bind "$work/systemctl" "$root_dir/usr/bin/systemctl"
  # No policy that forbids starting services, and no pagora before the start.
  rm -f "$root_dir/usr/sbin/policy-rc.d"
  if in_root dpkg-query -W -f '${Status}' pagora 2>/dev/null | grep -q installed; then
    dpkg_in_root --purge pagora
  fi
  # systemd makes these at the first start of any service with DynamicUser=.
  for private in var/lib/private var/log/private; do
    [ -d "$root_dir/$private" ] || mkdir -m 0700 "$root_dir/$private"
  done
  : >"$root_dir/run/standin/actions"
  before=$(listing)

  # A first install reloads the manager and starts nothing; the purge of a
  # package never enabled leaves nothing.
  dpkg_in_root --install "$deb"
  expect_actions "first install" "daemon-reload|"
  expect_running "first install" ""
  [ ! -e "$root_dir/$wants/pagora.service" ] || fail "the first install enabled pagora.service"
  dpkg_in_root --purge pagora
  expect_actions "purge after a first install" "stop pagora.service|daemon-reload|"
  [ "$(listing)" = "$before" ] || fail "the purge after a first install left: $(diff <(echo "$before") <(listing) | head -n 20)"

  # 0.2-1, with both units enabled and running as its owner had them
  # (systemctl enable --now pagora pagora-shelf.path), books in the state
  # directory and a drop-in.
  dpkg_in_root --install "$old_deb"
  ln -s /lib/systemd/system/pagora.service "$root_dir/$wants/pagora.service"
  ln -s /lib/systemd/system/pagora-shelf.path "$root_dir/$wants/pagora-shelf.path"
  : >"$root_dir/run/standin/active/pagora.service"
  : >"$root_dir/run/standin/active/pagora-shelf.path"
  mkdir -p "$root_dir/var/lib/private/pagora/shelf" "$root_dir/var/log/private/pagora" \
           "$root_dir/etc/systemd/system/pagora.service.d"
  printf book >"$root_dir/var/lib/private/pagora/shelf/a.imp"
  printf log >"$root_dir/var/log/private/pagora/traffic.log"
  ln -s private/pagora "$root_dir/var/lib/pagora"
  ln -s private/pagora "$root_dir/var/log/pagora"
  printf '[Service]\nEnvironment=PAGORA_BOOKSHELF_HOST=books.home.test\n' >"$root_dir/etc/systemd/system/pagora.service.d/override.conf"
  : >"$root_dir/run/standin/actions"

  # The upgrade stops the shelf watch and removes its link, keeps the owner's
  # enabling of pagora.service and restarts it on the new binary.
  dpkg_in_root --install "$deb"
  expect_actions "upgrade from 0.2-1" "stop pagora-shelf.path pagora-shelf.service|daemon-reload|restart pagora.service|"
  expect_running "upgrade from 0.2-1" "pagora.service "
  [ ! -e "$root_dir/$wants/pagora-shelf.path" ] && [ ! -L "$root_dir/$wants/pagora-shelf.path" ] ||
    fail "the upgrade left the enable link of pagora-shelf.path"
  [ -L "$root_dir/$wants/pagora.service" ] || fail "the upgrade removed the owner's enable link of pagora.service"
  for gone in usr/lib/systemd/system/pagora-shelf.path usr/lib/systemd/system/pagora-shelf.service usr/libexec/pagora; do
    [ ! -e "$root_dir/$gone" ] || fail "the upgrade left /$gone"
  done
  [ -e "$root_dir/var/lib/pagora/shelf/a.imp" ] || fail "the upgrade lost the books"
  cmp -s "$root_dir/usr/bin/pagora" "$work/root/usr/bin/pagora" || fail "the upgrade did not install the new binary"

  # A reinstall is an upgrade too: stopped first, started again after.
  dpkg_in_root --install "$deb"
  expect_actions "reinstall" "stop pagora.service|daemon-reload|restart pagora.service|"
  expect_running "reinstall" "pagora.service "

  # Removal stops the service and keeps the owner's links, drop-ins and books.
  dpkg_in_root --remove pagora
  expect_actions "removal" "stop pagora.service|daemon-reload|"
  expect_running "removal" ""
  [ -L "$root_dir/$wants/pagora.service" ] && [ -e "$root_dir/var/lib/pagora/shelf/a.imp" ] &&
    [ -e "$root_dir/etc/systemd/system/pagora.service.d/override.conf" ] || fail "the removal took what only a purge takes"

  # The purge takes them all: the root is as it was before the first install.
  dpkg_in_root --purge pagora
  expect_actions "purge" "daemon-reload|"
  [ "$(listing)" = "$before" ] || fail "the purge left: $(diff <(echo "$before") <(listing) | head -n 20)"
  echo "install, upgrade from 0.2-1, reinstall, removal and purge passed"
}

if [ "${1:-}" = --lifecycle ]; then
  shift
  lifecycle "$@"
  exit 0
fi

source_dir=$1
work=$2
for tool in cmake cpack dpkg dpkg-deb readelf curl gzip od lintian systemd-analyze unshare chroot nsenter findmnt ip \
            setsid deb-systemd-helper deb-systemd-invoke /lib/systemd/systemd; do
  command -v "$tool" >/dev/null && continue
  [ -z "${CI:-}" ] || fail "$tool is not installed"
  echo "SKIP: $tool is not installed"
  exit 77
done
if [ "$(id -u)" -ne 0 ]; then
  [ -z "${CI:-}" ] || fail "not run as root"
  echo "SKIP: the throw-away root needs root"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

cmake -S "$source_dir" --preset package -B "$work/build" >"$work/configure.log"
cmake --build "$work/build" -j 4 >"$work/build.log"
(cd "$work/build" && cpack -G DEB >"$work/cpack.log")
deb=$(ls "$work"/build/pagora_*.deb)
echo "package: $deb"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$work/root"
root=$work/root

# lintian: no error and no warning that the overrides do not explain.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
echo "lintian:"; cat "$work/lintian.log"

version=$(dpkg-deb -f "$deb" Version)
dpkg --compare-versions "$version" gt 0.2-1 || fail "version $version does not install over 0.2-1"
[ "$(gzip -dc "$root/usr/share/doc/pagora/changelog.Debian.gz" | head -n 1)" = "pagora ($version) unstable; urgency=medium" ] ||
  fail "the changelog's first entry is not for $version"
[ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.34)" ] || fail "unexpected Depends: $(dpkg-deb -f "$deb" Depends)"
needed=$(readelf -d "$root/usr/bin/pagora" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
for lib in $needed; do
  case $lib in libc.so.6|libm.so.6|ld-linux*) ;; *) fail "the binary needs $lib";; esac
done
sections=$(readelf -S "$root/usr/bin/pagora")
[[ $sections != *.symtab* ]] || fail "the binary is not stripped"
for f in usr/bin/pagora usr/share/man/man1/pagora.1.gz usr/share/doc/pagora/copyright \
         usr/share/doc/pagora/changelog.Debian.gz usr/share/lintian/overrides/pagora \
         usr/lib/systemd/system/pagora.service usr/lib/systemd/user/pagora.service \
         usr/share/doc/pagora/example/store/index.html; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
[ -d "$root/usr/share/doc/pagora/example/shelf" ] || fail "the package lacks the empty example shelf"
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $NF}' | grep -E ' \./(postinst|prerm|postrm)$' | sort | tr '\n' ' ')
[ "$scripts" = "-rwxr-xr-x ./postinst -rwxr-xr-x ./postrm -rwxr-xr-x ./prerm " ] ||
  fail "the maintainer scripts are not postinst, prerm and postrm of mode 0755: $scripts"
# gzip -9n: no file name and no time stamp in the header, and the page of this build.
for gz in usr/share/man/man1/pagora.1.gz usr/share/doc/pagora/changelog.Debian.gz; do
  [ "$(od -An -tx1 -N8 "$root/$gz" | tr -d ' ')" = 1f8b080000000000 ] || fail "/$gz carries a name or a time stamp"
done
gzip -dc "$root/usr/share/man/man1/pagora.1.gz" | cmp -s - "$work/build/pagora.1" || fail "the packaged man page is not this build's"

# Both units, pointed at the unpacked binary; any complaint fails. The user
# manager's checks want a runtime directory.
mkdir -p "$work/units/system" "$work/units/user" "$work/xdg"
chmod 0700 "$work/xdg"
for kind in system user; do
  sed "s|/usr/bin/|$root/usr/bin/|" "$root/usr/lib/systemd/$kind/pagora.service" >"$work/units/$kind/pagora.service"
  if ! XDG_RUNTIME_DIR=$work/xdg systemd-analyze verify --man=no "--$kind" "$work/units/$kind/pagora.service" >"$work/verify-$kind.log" 2>&1 ||
     [ -s "$work/verify-$kind.log" ]; then
    fail "systemd-analyze verify of the $kind unit: $(cat "$work/verify-$kind.log")"
  fi
done
# The system unit's exposure, as systemd-analyze rates it, is at most 1.5.
systemd-analyze security --offline=yes "$work/units/system/pagora.service" >"$work/security.log" 2>&1 ||
  fail "systemd-analyze security: $(cat "$work/security.log")"
exposure=$(sed -n 's/.*Overall exposure level for pagora\.service: \([0-9.]*\) .*/\1/p' "$work/security.log")
[ -n "$exposure" ] || fail "no exposure level in: $(tail -n 3 "$work/security.log")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' || fail "the system unit's exposure is $exposure, above 1.5: $(grep '✗' "$work/security.log")"
echo "system unit: $(grep 'Overall exposure' "$work/security.log")"
# The unit's system call filter lets through every call the server makes for
# itself or through libc's getifaddrs: in its allowed groups and in none that
# it takes away.
allowed_groups=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$root/usr/lib/systemd/system/pagora.service")
denied_groups=$(sed -n 's/^SystemCallFilter=~//p' "$root/usr/lib/systemd/system/pagora.service")
[ -n "$allowed_groups" ] && [ -n "$denied_groups" ] || fail "the system unit has no allow and deny system call filter"
# The calls of the groups given, with the groups inside them opened in turn
# (they nest only a few deep).
names() {
  local groups=("$@") calls=() next line depth
  for depth in 1 2 3 4 5 6; do
    [ "${#groups[@]}" -gt 0 ] || break
    next=()
    while read -r line; do
      case $line in @*) next+=("$line") ;; *) calls+=("$line") ;; esac
    done < <(systemd-analyze syscall-filter "${groups[@]}" | sed -n 's/^    \([@a-z_0-9-]*\)$/\1/p')
    groups=("${next[@]}")
  done
  [ "${#groups[@]}" -eq 0 ] || fail "system call groups nest deeper than $depth"
  printf '%s\n' "${calls[@]}" | LC_ALL=C sort -u
}
# shellcheck disable=SC2086
allowed=$(LC_ALL=C comm -23 <(names $allowed_groups) <(names $denied_groups))
for call in socket setsockopt bind listen getsockname accept4 read write writev readv recvfrom recvmsg sendto sendmsg \
            sendfile shutdown close openat fstat newfstatat lseek getdents64 fcntl ioctl pipe2 \
            epoll_create1 epoll_ctl epoll_wait epoll_pwait inotify_init1 inotify_add_watch inotify_rm_watch \
            signalfd4 rt_sigprocmask rt_sigaction clock_gettime mmap munmap brk exit_group; do
  grep -qx "$call" <<<"$allowed" || fail "the system unit's system call filter stops $call"
done

# -h: the banner on standard output, the usage text on standard error, status 1.
set +e
"$root/usr/bin/pagora" -h >"$work/help.out" 2>"$work/help.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "-h exited with $status"
grep -q '^       serve -p port \[-v\] \[-l logfile\]$' "$work/help.err" || fail "-h printed no usage text"
grep -q '^Pagora v0.2 Build 27-Aug-2008$' "$work/help.out" || fail "-h printed no banner"

# Real requests to the unpacked server on a copy of the sample working
# directory, under whatever host names the reader writes, and the owner page.
cp -r "$root/usr/share/doc/pagora/example" "$work/library"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  (cd "$work/library" && exec "$root/usr/bin/pagora" -p "$port" >"$work/server.out" 2>"$work/server.err") &
  pid=$!
  for _ in $(seq 100); do
    grep -q 'files in bookshelf' "$work/server.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q 'files in bookshelf' "$work/server.out" 2>/dev/null && break
  wait "$pid" 2>/dev/null || true
  pid=""
done
[ -n "$pid" ] || fail "the unpacked server did not start: $(cat "$work/server.err")"
grep -q "^Owner page: http://[0-9.]*:$port/\$" "$work/server.err" || fail "no Owner page line: $(cat "$work/server.err")"
for request in "http://store.home.test:8080/directory/default.asp store/index.html" \
               "http://books.home.test/content/about.html content/about.html"; do
  read -r url file <<<"$request"
  env -u NO_PROXY -u no_proxy curl -s --max-time 10 -x "127.0.0.1:$port" -o "$work/answer" "$url" || fail "curl $url failed"
  cmp -s "$work/answer" "$work/library/$file" || fail "$url did not answer with $file"
done
env -u NO_PROXY -u no_proxy curl -s --max-time 10 -o "$work/answer" "http://127.0.0.1:$port/" || fail "curl of the owner page failed"
grep -q '<title>Pagora</title>' "$work/answer" || fail "GET / did not answer with the owner page"
kill -TERM "$pid"
wait "$pid" || fail "the unpacked server did not stop with status 0 on SIGTERM"
pid=""

# A stand-in for 0.2-1, which brought the shelf watch (a path unit, its
# service and their helper) and no maintainer scripts.
old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/lib/systemd/system" "$old/usr/libexec/pagora" "$old/usr/share/doc/pagora"
cat >"$old/DEBIAN/control" <<EOF
Package: pagora
Version: 0.2-1
Architecture: $(dpkg --print-architecture)
Maintainer: Pagora developers <pagora@example.org>
Depends: libc6 (>= 2.34)
Section: net
Priority: optional
Description: Bookshelf and bookstore server (the 0.2-1 layout)
 Its units, as 0.2-1 had them.
EOF
printf '#!/bin/sh\nexit 1\n' >"$old/usr/bin/pagora"
printf '#!/bin/sh\nexec systemctl try-restart pagora.service\n' >"$old/usr/libexec/pagora/pagora-shelf-restart"
chmod 0755 "$old/usr/bin/pagora" "$old/usr/libexec/pagora/pagora-shelf-restart"
printf '[Service]\nExecStart=/usr/bin/pagora -p 9090 -v\nWorkingDirectory=/var/lib/pagora\nStateDirectory=pagora\nDynamicUser=yes\n\n[Install]\nWantedBy=multi-user.target\n' \
  >"$old/usr/lib/systemd/system/pagora.service"
printf '[Path]\nPathChanged=/var/lib/pagora/shelf\nUnit=pagora-shelf.service\n\n[Install]\nWantedBy=multi-user.target\n' \
  >"$old/usr/lib/systemd/system/pagora-shelf.path"
printf '[Service]\nType=oneshot\nExecStart=/usr/libexec/pagora/pagora-shelf-restart /var/lib/pagora/shelf 10\n' \
  >"$old/usr/lib/systemd/system/pagora-shelf.service"
cp "$root/usr/share/doc/pagora/copyright" "$old/usr/share/doc/pagora/copyright"
dpkg-deb --root-owner-group --build "$old" "$work/pagora_0.2-1.deb" >/dev/null

unshare --mount --propagation private bash "$0" --lifecycle "$work" "$deb" "$work/pagora_0.2-1.deb"

# Both units under the machine's own systemd, every setting in force: it boots
# a systemd of its own in namespaces, which not every machine allows, so it
# runs when asked for (PAGORA_SERVICE_SANDBOX=1), not by default.
if [ "${PAGORA_SERVICE_SANDBOX:-}" = 1 ]; then
  bash "$(dirname "$0")/service_sandbox.sh" "$work" "$deb" "$source_dir/demo/shelf/salt-lantern.imp"
else
  echo "service sandbox: not asked for (PAGORA_SERVICE_SANDBOX=1 runs it)"
fi
echo "package test passed"
