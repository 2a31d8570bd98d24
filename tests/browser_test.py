#!/usr/bin/env python3
"""The store page in a real browser: headless Chromium, with the server as its
proxy, loads the store URL; the test then checks from the browser's side that
the page rendered (its DOM) and that its picture, fetched through the server
from content/, was drawn (pixels of the picture in a screenshot, and none of
them when the picture is missing from content/). Then the owner page, opened
straight from the server as an owner does, renders with what the reader should
be set to and the requests so far. PAGORA_OWNER_SCREENSHOT names a file for a
picture of it."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

DEMO_HOSTS = ("bookshelf.example.com", "directory.example.com")  # as the demo pages are written
SKIP = 77


def decode_png(path):
    """Returns (width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour_type, interlace = body[8], body[9], body[12]
            assert depth == 8 and colour_type in (2, 6) and interlace == 0, "unsupported PNG: " + path
            channels = 3 if colour_type == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def find_picture(page, picture):
    """True when the picture stands pixel for pixel somewhere in the page."""
    pw, ph, prows = picture
    sw, sh, srows = page
    first = prows[0]
    for y in range(sh - ph + 1):
        row = srows[y]
        x = -1
        while True:
            try:
                x = row.index(first[0], x + 1, sw - pw + 1)
            except ValueError:
                break
            if row[x:x + pw] == first and all(srows[y + k][x:x + pw] == prows[k] for k in range(1, ph)):
                return True
    return False


def start_server(binary, workdir, console):
    for _ in range(5):
        port = random.randint(20000, 60000)
        out = open(os.path.join(console, "stdout"), "w")
        server = subprocess.Popen([binary, "-p", str(port), "-v"], cwd=workdir, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for _ in range(200):
            with open(os.path.join(console, "stdout")) as f:
                if "files in bookshelf" in f.read():
                    return server, port
            if server.poll() is not None:
                break
            time.sleep(0.025)
        server.kill()
        server.wait()
    raise RuntimeError("the server did not start")


def chromium(browser, port, profile, extra, store_url, proxy=True, size="800,600"):
    args = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-quic",
            "--user-data-dir=" + profile, "--window-size=" + size, "--force-device-scale-factor=1",
            "--hide-scrollbars"]
    if proxy:
        args.append("--proxy-server=127.0.0.1:%d" % port)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to start as root without it
    result = subprocess.run(args + extra + [store_url], capture_output=True, timeout=120)
    return result.stdout.decode("utf-8", "replace")


def main():
    binary, demo = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    hosts = tuple(sys.argv[3:5]) if len(sys.argv) >= 5 else DEMO_HOSTS
    store_url = "http://%s/directory/default.asp" % hosts[1]
    browser = os.environ.get("PAGORA_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("SKIP: Chromium is not installed (apt-get install chromium)")
        return SKIP
    picture_name = "lighthouse.png"
    with tempfile.TemporaryDirectory(prefix="pagora-browser-") as tmp:
        workdir = os.path.join(tmp, "library")
        shutil.copytree(demo, workdir)
        # The demo links use the default host names; a build for a reader's own
        # names gets a copy that uses those.
        for folder in ("store", "content"):
            for name in os.listdir(os.path.join(workdir, folder)):
                if name.endswith(".html"):
                    path = os.path.join(workdir, folder, name)
                    with open(path) as f:
                        page = f.read()
                    for default, built in zip(DEMO_HOSTS, hosts):
                        page = page.replace("http://%s/" % default, "http://%s/" % built)
                    with open(path, "w") as f:
                        f.write(page)
        picture = decode_png(os.path.join(workdir, "content", picture_name))
        server, port = start_server(binary, workdir, tmp)
        try:
            dom = chromium(browser, port, os.path.join(tmp, "profile-dom"), ["--dump-dom"], store_url)
            assert "<title>Pagora Store</title>" in dom, "the store page did not render:\n" + dom
            assert "content/" + picture_name in dom, "the store page shows no picture:\n" + dom

            shot = os.path.join(tmp, "with-picture.png")
            chromium(browser, port, os.path.join(tmp, "profile-1"), ["--screenshot=" + shot], store_url)
            assert find_picture(decode_png(shot), picture), "the picture was not drawn on the store page"

            # Without the file the browser must draw none of it: the pixels came
            # through the server, not from anywhere else.
            os.remove(os.path.join(workdir, "content", picture_name))
            shot = os.path.join(tmp, "without-picture.png")
            chromium(browser, port, os.path.join(tmp, "profile-2"), ["--screenshot=" + shot], store_url)
            assert not find_picture(decode_png(shot), picture), "the picture was drawn although it is gone"

            # The owner page, as the owner opens it in a browser: straight to
            # the server, no proxy.
            owner_url = "http://127.0.0.1:%d/" % port
            dom = chromium(browser, port, os.path.join(tmp, "profile-owner"), ["--dump-dom"], owner_url, proxy=False)
            assert "Set the reader's HTTP proxy to 127.0.0.1, port %d (this machine only)" % port in dom, dom
            assert "<h2>The shelf</h2>" in dom and "<script" not in dom, dom
            assert "/directory/default.asp" in dom, "the owner page does not list the store request:\n" + dom
            shot = os.environ.get("PAGORA_OWNER_SCREENSHOT")
            if shot:
                chromium(browser, port, os.path.join(tmp, "profile-owner-shot"), ["--screenshot=" + shot], owner_url,
                         proxy=False, size="1000,900")
        finally:
            server.terminate()
            server.wait()
        with open(os.path.join(tmp, "stdout")) as f:
            console = f.read()
        assert "Content=image/png\n" in console and "\tSent content/%s " % picture_name in console, console
    print("the store page rendered and its picture loaded through the server; the owner page rendered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
