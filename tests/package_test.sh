#!/usr/bin/env bash
# Builds the Debian package from the source tree with the package preset,
# checks it with lintian, unpacks it into a temporary folder and tries what it
# holds there: the packaged files, the three units through systemd-analyze, the
# shelf restart helper against stand-ins for sleep and systemctl, the binary's
# usage text, and real requests to the unpacked server with the host names set
# in its environment.
#
# package_test.sh SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when a tool is missing, except with CI set: CI installs
# them all, so there a missing tool fails.
set -euo pipefail
source_dir=$1
work=$2

fail() { echo "FAIL: $*"; exit 1; }
for tool in cmake cpack dpkg dpkg-deb readelf curl gzip od lintian systemd-analyze; do
  command -v "$tool" >/dev/null && continue
  [ -z "${CI:-}" ] || fail "$tool is not installed"
  echo "SKIP: $tool is not installed"
  exit 77
done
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
dpkg --compare-versions "$version" gt 0.2 || fail "version $version does not install over 0.2"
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
         usr/lib/systemd/system/pagora.service usr/lib/systemd/system/pagora-shelf.path \
         usr/lib/systemd/system/pagora-shelf.service usr/libexec/pagora/pagora-shelf-restart \
         usr/share/doc/pagora/example/store/index.html; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
[ -d "$root/usr/share/doc/pagora/example/shelf" ] || fail "the package lacks the empty example shelf"
# gzip -9n: no file name and no time stamp in the header, and the page of this build.
for gz in usr/share/man/man1/pagora.1.gz usr/share/doc/pagora/changelog.Debian.gz; do
  [ "$(od -An -tx1 -N8 "$root/$gz" | tr -d ' ')" = 1f8b080000000000 ] || fail "/$gz carries a name or a time stamp"
done
gzip -dc "$root/usr/share/man/man1/pagora.1.gz" | cmp -s - "$work/build/pagora.1" || fail "the packaged man page is not this build's"

# The three units, pointed at the unpacked programs; any complaint fails.
units=$root/usr/lib/systemd/system
mkdir "$work/units"
for unit in pagora.service pagora-shelf.path pagora-shelf.service; do
  sed "s|/usr/bin/|$root/usr/bin/|; s|/usr/libexec/|$root/usr/libexec/|" "$units/$unit" >"$work/units/$unit"
done
if ! systemd-analyze verify --man=no "$work"/units/* >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi

# The shelf restart helper, run as pagora-shelf.service runs it, on a shelf of
# its own. A stand-in sleep makes each of its one-second looks a tick: it counts
# the ticks and plays the case's plan, lines "TICK COMMAND" run in the case's
# folder; a stand-in systemctl records its arguments, the tick and the shelf.
read -r -a helper <<<"$(sed -n 's/^ExecStart=//p' "$units/pagora-shelf.service")"
[ "${helper[1]}" = "$(sed -n 's/^PathChanged=//p' "$units/pagora-shelf.path")" ] ||
  fail "pagora-shelf.service waits on ${helper[1]}, not on the folder that pagora-shelf.path watches"
helper[0]=$root${helper[0]}
fake=$work/fake-bin
mkdir "$fake"
cat >"$fake/sleep" <<'EOF'
#!/bin/sh
[ "$*" = 1 ] || { echo "sleep $*: not one second" >&2; exit 1; }
tick=$(($(cat "$CASE/ticks") + 1))
echo "$tick" >"$CASE/ticks"
[ "$tick" -le 60 ] || { echo "still waiting after 60 ticks" >&2; exit 1; }
cd "$CASE" && eval "$(sed -n "s/^$tick //p" plan)"
EOF
cat >"$fake/systemctl" <<'EOF'
#!/bin/sh
books=$(find "$CASE/shelf" -type f -printf '%P %s\n' 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
echo "$* | tick $(cat "$CASE/ticks") | ${books% }" >>"$CASE/restarts"
exit "$SYSTEMCTL_STATUS"
EOF
chmod +x "$fake/sleep" "$fake/systemctl"

# shelf_case NAME SYSTEMCTL_STATUS EXPECTED_STATUS EXPECTED_TICK EXPECTED_BOOKS <<PLAN
# Every case starts from a shelf that holds a.imp of 4 bytes.
shelf_case() {
  local name=$1 systemctl_status=$2 want_status=$3 want_tick=$4 want_books=$5 dir status
  dir=$work/shelf-cases/${name// /-}
  mkdir -p "$dir/shelf"
  printf book >"$dir/shelf/a.imp"
  cat >"$dir/plan"
  echo 0 >"$dir/ticks"
  set +e
  CASE=$dir SYSTEMCTL_STATUS=$systemctl_status PATH="$fake:$PATH" \
    timeout 30 "${helper[0]}" "$dir/shelf" "${helper[@]:2}" >"$dir/out" 2>&1
  status=$?
  set -e
  [ "$status" -eq "$want_status" ] || fail "shelf case '$name': status $status, not $want_status: $(cat "$dir/out")"
  [ "$(cat "$dir/restarts" 2>/dev/null)" = "try-restart pagora.service | tick $want_tick | $want_books" ] ||
    fail "shelf case '$name': restarts '$(cat "$dir/restarts" 2>/dev/null)', not one at tick $want_tick with '$want_books'"
}
shelf_case "quiet shelf" 0 0 10 "a.imp 4" </dev/null
shelf_case "book still being copied" 0 0 15 "a.imp 9" <<'PLAN'
1 printf x >>shelf/a.imp
2 printf x >>shelf/a.imp
3 printf x >>shelf/a.imp
4 printf x >>shelf/a.imp
5 printf x >>shelf/a.imp
PLAN
shelf_case "pause of nine seconds between books" 0 0 21 "a.imp 4 b.imp 1 c.imp 1" <<'PLAN'
1 printf x >shelf/b.imp
11 printf x >shelf/c.imp
PLAN
shelf_case "pause of ten seconds ends the wait" 0 0 11 "a.imp 4 b.imp 1" <<'PLAN'
1 printf x >shelf/b.imp
12 printf x >shelf/c.imp
PLAN
shelf_case "book moved in under its final name" 0 0 13 "a.imp 4 b.imp 3" <<'PLAN'
1 printf abc >shelf/b.part
3 mv shelf/b.part shelf/b.imp
PLAN
shelf_case "book rewritten at the same size" 0 0 11 "a.imp 4" <<'PLAN'
1 touch -d @1000000000 shelf/a.imp
PLAN
shelf_case "shelf removed" 0 0 11 "" <<'PLAN'
1 rm -r shelf
PLAN
shelf_case "restart fails" 5 5 10 "a.imp 4" </dev/null

# -h: the banner on standard output, the usage text on standard error, status 1.
set +e
"$root/usr/bin/pagora" -h >"$work/help.out" 2>"$work/help.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "-h exited with $status"
grep -q '^       serve -p port \[-v\] \[-l logfile\]$' "$work/help.err" || fail "-h printed no usage text"
grep -q '^Pagora v0.2 Build 27-Aug-2008$' "$work/help.out" || fail "-h printed no banner"

# Real requests to the unpacked server on a copy of the sample working
# directory, with both host names set in the environment as an owner sets them.
bookshelf_host=books.home.test
directory_host=store.home.test:8080
cp -r "$root/usr/share/doc/pagora/example" "$work/library"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  (cd "$work/library" && PAGORA_BOOKSHELF_HOST=$bookshelf_host PAGORA_DIRECTORY_HOST=$directory_host \
     exec "$root/usr/bin/pagora" -p "$port" >"$work/server.out" 2>"$work/server.err") &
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
grep -qxF "Bookshelf host     \"$bookshelf_host\"" "$work/server.out" || fail "no Bookshelf host line: $(cat "$work/server.out")"
grep -qxF "Directory host     \"$directory_host\"" "$work/server.out" || fail "no Directory host line: $(cat "$work/server.out")"
for request in "http://$directory_host/directory/default.asp store/index.html" \
               "http://$bookshelf_host/content/about.html content/about.html"; do
  read -r url file <<<"$request"
  env -u NO_PROXY -u no_proxy curl -s --max-time 10 -x "127.0.0.1:$port" -o "$work/answer" "$url" || fail "curl $url failed"
  cmp -s "$work/answer" "$work/library/$file" || fail "$url did not answer with $file"
done
echo "package test passed"
