#!/usr/bin/env bash
# Builds the Debian package from the source tree, unpacks it into a temporary
# folder and runs the unpacked binary there: its usage text, one real request
# against the sample working directory, and the unit file through
# systemd-analyze when that is available.
set -euo pipefail
source_dir=$1
work=$2
directory_host=${3:-directory.example.com}
for tool in cpack dpkg-deb readelf curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"

cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPAGORA_STATIC_CXX_RUNTIME=ON -DBUILD_TESTING=OFF >"$work/configure.log"
cmake --build "$work/build" -j 4 >"$work/build.log"
(cd "$work/build" && cpack -G DEB >"$work/cpack.log")
deb=$(ls "$work"/build/pagora_*.deb)
echo "package: $deb"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$work/root"
root=$work/root

fail() { echo "FAIL: $*"; exit 1; }

[ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.34)" ] || fail "unexpected Depends: $(dpkg-deb -f "$deb" Depends)"
needed=$(readelf -d "$root/usr/bin/pagora" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
for lib in $needed; do
  case $lib in libc.so.6|libm.so.6|ld-linux*) ;; *) fail "the binary needs $lib";; esac
done
for f in usr/bin/pagora usr/share/man/man1/pagora.1 usr/lib/systemd/system/pagora.service \
         usr/share/doc/pagora/example/store/index.html; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
[ -d "$root/usr/share/doc/pagora/example/shelf" ] || fail "the package lacks the empty example shelf"

# -h: the banner on standard output, the usage text on standard error, status 1.
set +e
"$root/usr/bin/pagora" -h >"$work/help.out" 2>"$work/help.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "-h exited with $status"
grep -q '^       serve -p port \[-v\] \[-l logfile\]$' "$work/help.err" || fail "-h printed no usage text"
grep -q '^Pagora v0.2 Build 27-Aug-2008$' "$work/help.out" || fail "-h printed no banner"

# One real request against a copy of the sample working directory.
cp -r "$root/usr/share/doc/pagora/example" "$work/library"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT
for attempt in 1 2 3 4 5; do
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
env -u NO_PROXY -u no_proxy curl -s --max-time 10 -x "127.0.0.1:$port" -o "$work/store.html" \
  "http://$directory_host/directory/default.asp" || fail "curl failed"
cmp "$work/store.html" "$work/library/store/index.html" || fail "the store page differs from its file"

if command -v systemd-analyze >/dev/null; then
  # Verify the packaged unit, pointed at the unpacked binary; any complaint fails.
  sed "s|/usr/bin/pagora|$root/usr/bin/pagora|" "$root/usr/lib/systemd/system/pagora.service" >"$work/pagora.service"
  systemd-analyze verify --man=no "$work/pagora.service" >"$work/verify.log" 2>&1 || true
  [ ! -s "$work/verify.log" ] || fail "systemd-analyze verify: $(cat "$work/verify.log")"
else
  echo "systemd-analyze is not installed: unit not verified"
fi
echo "package test passed"
