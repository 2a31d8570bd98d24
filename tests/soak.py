#!/usr/bin/env python3
"""Soak and fault test of the built server.

Makes its own working directory (a shelf of IMP books, one of several MiB, a
store page and content files), starts the server on loopback and drives N
connections of mixed kinds from several clients at once: booklists,
downloads, content, both store URLs, 404s, garbage bytes, heads over 8,192
bytes, clients that hang up in the middle of a large download. Every response
is compared byte for byte with one computed here from the fixture files.
Beside that traffic, peers are held: some that connect and send nothing, one
that sends its head a byte a second, one that asks for the large book and
reads nothing, one that reads it slowly. Each must see its end at the
server's limit (the 404, the 404, a reset, the whole book), and while they
are held other requests must be answered at once. Once, every connection
slot is taken by a head that stops short, and one more peer must still be
answered. At the end the server must still answer, and its open descriptors
and resident memory must not have grown since the warm-up.

Then the kill test: with -v and -l (which serves one connection at a time),
right after a connection has closed the server is killed with SIGKILL; the
console must already hold that connection's lines and the traffic log its
dumps, and every earlier exchange.

The server listens on all interfaces, so the script runs itself inside a
private network namespace where only loopback exists (unshare -n), and says so
when it cannot.

    soak.py BINARY [--connections N] [--clients C] [--kill-rounds K] [--seed S] ...
"""
import argparse
import ctypes
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

NETNS_MARK = "PAGORA_SOAK_IN_NETNS"
REQUEST_MAX = 8192           # bytes of a request the server reads
SILENT_WAIT = 5.0            # the server's wait for request bytes, in seconds
STALL_WAIT = 30.0            # the server's wait for a peer to take any response byte
HEAD_LIMIT = 30.0            # the server's limit for a whole request head
SLOW_READ = 35.0             # seconds a slow reader takes 4 KiB a second before it reads the rest
IO_TIMEOUT = 90.0            # longest wait of any socket operation here
EARLY, LATE = 0.5, 3.0       # how much sooner, or later, than a limit a peer may see its end
QUICK = 1.0                  # longest answer to a plain request while others are held
QUICK_GIVE_UP = 10.0         # a wait on such a request that goes on this long has failed
SLOTS = 64                   # connections the server serves at once
RESPONSE_404 = b"HTTP/1.1 404 Not Found\r\n\r\n"


def head_200(length, content_type):
    return (b"HTTP/1.1 200 OK\r\nServer: Pagora/0.2\r\nContent-Length: %d\r\nContent-Type: %s\r\n\r\n"
            % (length, content_type.encode()))


# ---------------------------------------------------------------- processes

def die_with_parent():
    """In a child before exec: SIGKILL it when this script dies, however it dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def bring_loopback_up():
    if shutil.which("ip"):
        if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0:
            return
    # Without iproute2: set IFF_UP on lo through the interface ioctls.
    import fcntl
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def run_in_private_netns(argv):
    """Runs this script again inside a new network namespace and returns its
    exit status, or None when no namespace can be made here."""
    if not shutil.which("unshare"):
        return None, "unshare is not installed"
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, probe.stderr.strip() or "unshare -n failed"
    env = dict(os.environ, **{NETNS_MARK: "1"})
    child = subprocess.Popen(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + argv, env=env,
                             preexec_fn=die_with_parent)

    def forward(signum, _frame):
        child.send_signal(signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)
    return child.wait(), None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The binary running in the working directory, its console in files."""

    def __init__(self, binary, workdir, console_dir, args, cpu=None):
        """With cpu, the server runs on that CPU only and at idle priority:
        whenever the client there is runnable, the server is not."""
        def prepare():
            die_with_parent()
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})
                os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
        self.out_path = os.path.join(console_dir, "stdout")
        self.err_path = os.path.join(console_dir, "stderr")
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen([binary, "-p", str(self.port)] + args, cwd=workdir, stdout=out,
                                             stderr=err, stdin=subprocess.DEVNULL, preexec_fn=prepare)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.proc.poll() is None:
                if b" files in bookshelf\n" in self.out():
                    return
                time.sleep(0.01)
            self.kill()
        raise RuntimeError("the server did not start: " + self.err().decode(errors="replace"))

    @property
    def pid(self):
        return self.proc.pid

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def err(self):
        """Standard error, past the lines that say where to reach the server."""
        with open(self.err_path, "rb") as f:
            text = f.read()
        while text.startswith(b"Reader proxy: ") or text.startswith(b"Owner page: "):
            text = text[text.find(b"\n") + 1:]
        return text

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1


# ---------------------------------------------------------------- fixtures

def imp_file(fields, body):
    lead = bytes((65 + i % 26) for i in range(48))  # not NUL: a reader starting elsewhere would show it
    return lead + b"".join(f + b"\0" for f in fields) + body


class Library:
    """The working directory, and the table and files the server should serve."""

    def __init__(self, root, rnd, big_mib):
        self.root = root
        for d in ("shelf", "store", "content/sub"):
            os.makedirs(os.path.join(root, d))
        self.files = {}  # path relative to the working directory -> bytes

        def put(rel, data):
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
            self.files[rel] = data

        def book(name, fields, body_len):
            put("shelf/" + name, imp_file([f if isinstance(f, bytes) else f.encode() for f in fields],
                                          rnd.randbytes(body_len)))

        header = 48 + 7
        book("tide.imp", ["ebook:tide-clock", "Fiction", "Sea", "The Tide Clock", "Marsh", "Q.", "Ada"], 20000)
        book("empty-body.imp", ["ebook:empty-body", "Poetry", "Verse", "Header Only", "Penn", "", "Orrin"], 0)
        book("one.imp", ["ebook:one", "Ref", "Notes", "One Byte", "Lowe", "", "Cass"], 1)
        fields = ["ebook:chunk", "Ref", "Size", "Exactly One Chunk", "Gray", "", "Lin"]
        book("chunk.imp", fields, 4096 - header - sum(len(f) for f in fields))
        fields = ["ebook:chunk-plus", "Ref", "Size", "One Chunk And A Byte", "Gray", "", "Lin"]
        book("chunk-plus.imp", fields, 4097 - header - sum(len(f) for f in fields))
        book("mid.imp", ["ebook:mid", "History", "Ships", "Middling", "Hull", "R.", "Bo"], 100 * 1024 + 7)
        book("big.imp", ["ebook:big", "Atlas", "Maps", "Large Print Atlas", "Wide", "", "Mo"],
             big_mib * 1024 * 1024 + 12345)
        book("notes.imp.txt", ["ebook:notes", "Reference", "Notes", "Margin Notes", "Lowe", "T.", "Cass"], 300)
        book("long.imp", ["ebook:long", "L" * 255, "Sub", "T" * 255, "Last", "", "F" * 200], 900)
        book("ff.imp", ["ebook:ff", "Odd", "Bytes", b"Caf\xff \xfe", "X", "", "Y"], 50)
        book("space.imp", ["ebook:has space", "Odd", "Id", "Unreachable", "X", "", "Y"], 10)
        book("dup-a.imp", ["ebook:dup", "Twin", "A", "First Twin", "X", "", "A"], 111)
        book("dup-b.imp", ["ebook:dup", "Twin", "B", "Second Twin", "X", "", "B"], 222)
        book("controls.imp", ["ebook:controls", "Odd\tCat", "Sub", "Tab\tTitle\r\nNone:fake", "X", "", "Y\n"], 20)
        book("over.imp", ["ebook:" + "o" * 249, "C" * 255, "Sub", "T" * 255, "L", "", "F" * 255], 30)
        put("shelf/short.imp", b"S" * 40)  # no header strings at all: every field empty
        put("shelf/BOOK.IMP", imp_file([b"ebook:upper"] * 7, b"x"))  # not a book: upper case
        put("shelf/readme.txt", b"not a book")

        put("store/index.html", b"<html><head><title>Store</title></head><body>" +
            b"".join(b"<p>Shelf %d <a href=\"http://x/content/page.html\">more</a></p>\n" % i for i in range(60)) +
            b"</body></html>\n")
        put("content/page.html", b"<html><body>" + b"A page of text. " * 150 + b"</body></html>")
        put("content/picture.png", rnd.randbytes(20000))
        put("content/photo.jpg", rnd.randbytes(70000))
        put("content/small.jpeg", rnd.randbytes(900))
        put("content/scan.bmp", rnd.randbytes(3000))
        put("content/anim.gif", rnd.randbytes(5000))
        put("content/small.gif", rnd.randbytes(1234))
        put("content/scan.tif", rnd.randbytes(777))
        put("content/scan.tiff", rnd.randbytes(778))
        put("content/a.png.gif", rnd.randbytes(333))
        put("content/cover.PNG", rnd.randbytes(444))
        put("content/exactly4096.gif", rnd.randbytes(4096))
        put("content/exactly16384.gif", rnd.randbytes(16384))  # the largest file read whole
        put("content/empty.gif", b"")
        put("content/dots..name.html", b"<p>dots</p>")
        put("content/big.png", rnd.randbytes(1536 * 1024 + 5))
        put("content/sub/inner.html", b"<p>inner</p>")

        # The table as the server fills it: entries in the order the system
        # lists the directory (os.listdir does not sort).
        self.table = []
        for name in os.listdir(os.path.join(root, "shelf")):
            if ".imp" not in name:
                continue
            data = self.files["shelf/" + name]
            strings = data[48:].split(b"\0")
            fields = (strings + [b""] * 7)[:7] if len(data) > 48 else [b""] * 7
            self.table.append({"fields": fields, "path": "shelf/" + name, "size": len(data)})

    def startup_errors(self):
        """What the server says at start-up about identifiers that cannot be
        downloaded: a twin of an earlier book's, or one with a blank or control
        character."""
        first = {}
        # While the shelf is read: the names left out.
        lines = [b"shelf/%s: not loaded: only names containing \".imp\" in lower case are books\n" % name.encode()
                 for name in sorted(n[len("shelf/"):] for n in self.files if n.startswith("shelf/"))
                 if ".imp" not in name and ".imp" in name.lower()]
        for entry in self.table:
            ident, path = entry["fields"][0], entry["path"].encode()
            if not ident:
                continue
            if ident in first:
                lines.append(b"%s: identifier \"%s\" is already used by %s; only the first can be downloaded\n"
                             % (path, ident, first[ident]))
            else:
                first[ident] = path
            if any(b <= 0x20 or b == 0x7f for b in ident):
                lines.append(b"%s: identifier \"%s\" contains a blank or control character; the reader cannot "
                             b"request it\n" % (path, ident))
        return b"".join(lines)


def content_type(path):
    kind = "text/html"
    for marker, name in ((".jpg", "image/jpeg"), (".jpeg", "image/jpeg"), (".bmp", "image/bmp"),
                         (".gif", "image/gif"), (".png", "image/png"), (".tif", "image/tiff"),
                         (".tiff", "image/tiff")):
        if marker in path:
            kind = name
    return kind


# ---------------------------------------------------------------- exchanges

class Exchange:
    """One kind of connection: what is sent, how the client behaves, and
    what must come back. mode is one of:
      exact   send, read to EOF, the response must be `expected`;
      half    as exact, but the client shuts its writing side after sending;
      split   as exact, with the request sent in three pieces;
      abort   read part of a long response, then hang up (`rst` for a reset);
      closed  connect and close at once, without sending.
    Peers that send nothing, or stop reading, are driven by the soak loop."""

    def __init__(self, kind, request, expected, label, mode="exact", rst=False):
        self.kind, self.request, self.expected, self.label = kind, request, expected, label
        self.mode, self.rst = mode, rst

    @property
    def received(self):
        """The bytes the server reads of the request, as its log shows them."""
        return self.request[:REQUEST_MAX]


class Scenario:
    def __init__(self, library, bookshelf_host, directory_host, rnd):
        self.lib, self.rnd = library, rnd
        self.bhost, self.dhost = bookshelf_host.encode(), directory_host.encode()
        self.booklist_url = b"http://" + self.bhost + b"/bookshelf/default.asp?"
        self.getbook_url = b"http://" + self.bhost + b"/bookshelf/getbook?"
        self.content_url = b"http://" + self.bhost + b"/content/"
        self.store_urls = [b"http://" + self.dhost + b"/directory/default.asp",
                           b"http://" + self.dhost + b"/directory/default.asp?CATEGORY=5&x=y",
                           b"http://" + self.bhost + b"/authenticate/default.asp",
                           b"http://" + self.bhost + b"/authenticate/default.asp?user=reader&pw=1"]
        self.exchanges = []
        self.build()

    # Expected responses, computed from the fixture files.

    def booklist_page(self, start, count):
        lines = []
        spaced = bytes.maketrans(b"\t\r\n", b"   ")
        for entry in self.lib.table[max(start, 0):][:max(count, 0)]:
            f = [x.translate(spaced) for x in entry["fields"]]
            # A line over its 1,023 bytes loses the end of category, then of
            # first, then of title.
            shown = [f[3], f[6], f[1]]
            over = len(b"None:%s\t\t\t\t%d\t%s%s\t1\t17\r\n" % (f[0], entry["size"], self.getbook_url, f[0])) + \
                sum(len(x) for x in shown) - 1023
            for k in (2, 1, 0):
                cut = min(max(over, 0), len(shown[k]))
                shown[k] = shown[k][:len(shown[k]) - cut]
                over -= cut
            lines.append(b"None:%s\t%s\t%s\t%s\t%d\t%s%s\t1\t17\r\n"
                         % (f[0], shown[0], shown[1], shown[2], entry["size"], self.getbook_url, f[0]))
        return b"1\r\n" + b"".join(lines) + b"\r\n\r\n"

    def booklist(self, query):
        start, count = 1, 99
        for key in (b"INDEX=", b"REQUEST="):
            at = query.find(key)
            if at < 0:
                continue
            rest = query[at + len(key):]
            sign = rest[:1] if rest[:1] in (b"+", b"-") else b""
            number = rest[len(sign):]
            n = len(number) - len(number.lstrip(b"0123456789"))
            if n == 0:
                continue
            value = int(sign + number[:n])
            value = max(-2 ** 31, min(2 ** 31 - 1, value))
            if key == b"INDEX=":
                start = value
            else:
                count = value
        page = self.booklist_page(start, count)
        return head_200(len(page), "text/x-booklist") + page

    def book(self, ident):
        for entry in self.lib.table:
            if entry["fields"][0] == ident:
                return head_200(entry["size"], "application/x-softbook") + self.lib.files[entry["path"]]
        return RESPONSE_404

    def content(self, rest):
        path = "content/" + rest.decode("latin-1")
        data = self.lib.files.get(path)
        if data is None:
            return RESPONSE_404
        return head_200(len(data), content_type(path)) + data

    def store(self):
        data = self.lib.files["store/index.html"]
        return head_200(len(data), "text/html") + data

    # The kinds of connections.

    def add(self, *args, **kw):
        self.exchanges.append(Exchange(*args, **kw))

    def get(self, target, tail=b" HTTP/1.1\r\nHost: reader\r\n\r\n"):
        return b"GET " + target + tail

    def build(self):
        for query in [b"", b"INDEX=0&REQUEST=99", b"INDEX=0&REQUEST=2", b"INDEX=3&REQUEST=4", b"INDEX=12",
                      b"INDEX=999", b"REQUEST=0", b"INDEX=0&REQUEST=-3", b"INDEX=+2&REQUEST=+2",
                      b"REQUEST=3&INDEX=2", b"INDEX=abc&REQUEST=5", b"XINDEX=4", b"INDEX=2&INDEX=5",
                      b"INDEX=99999999999999999999", b"INDEX=1&REQUEST=5&SORT=title",
                      # This server lists a negative INDEX from position 0.
                      b"INDEX=-5&REQUEST=3"]:
            self.add("booklist", self.get(self.booklist_url + query), self.booklist(query), b"BOOKLIST:\n")
        for entry in self.lib.table:
            ident = entry["fields"][0]
            if b" " in ident:
                # The target ends at the blank, so this book cannot be fetched.
                self.add("404", self.get(self.getbook_url + ident), RESPONSE_404, b"BOOK_REQUEST:\n")
            else:
                self.add("download", self.get(self.getbook_url + ident), self.book(ident), b"BOOK_REQUEST:\n")
        self.add("404", self.get(self.getbook_url + b"ebook:nobody"), RESPONSE_404, b"BOOK_REQUEST:\n")
        self.add("404", self.get(self.getbook_url + b"ebook:tide-clock&x=1"), RESPONSE_404, b"BOOK_REQUEST:\n")
        self.add("404", self.get(self.getbook_url + b"EBOOK:TIDE-CLOCK"), RESPONSE_404, b"BOOK_REQUEST:\n")
        for path in sorted(p for p in self.lib.files if p.startswith("content/")):
            rest = path[len("content/"):].encode()
            self.add("content", self.get(self.content_url + rest), self.content(rest), b"CONTENT:\n")
        for rest in [b"missing.gif", b"../store/index.html", b"sub/../page.html", b"..", b"", b"sub",
                     b"photo.jpg?size=2", b"x" * 300 + b".gif", b"page%2ehtml"]:
            self.add("404", self.get(self.content_url + rest), RESPONSE_404, b"CONTENT:\n")
        for url in self.store_urls:
            self.add("store", self.get(url), self.store(), b"STORE:\n" if b"/directory/" in url else b"STORE2:\n")
        for request in [b"GET /bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n",
                        b"get " + self.content_url + b"page.html HTTP/1.1\r\n\r\n",
                        b"GET http://elsewhere.example/ HTTP/1.1\r\n\r\n",
                        b"POST\t" + self.content_url + b"page.html HTTP/1.1\r\n\r\n",
                        b"GET http://" + self.bhost + b"/bookshelf/default.asp HTTP/1.1\r\n\r\n",
                        b"HEAD " + self.content_url + b"page.html HTTP/1.1\r\n\r\n"]:
            self.add("404", request, RESPONSE_404, None)
        self.add("404", b"GET", RESPONSE_404, None, mode="half")

        # Variants of the request's form that still route.
        self.add("content", b"POST " + self.content_url + b"page.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
                 self.content(b"page.html"), b"CONTENT:\n")
        self.add("content", b"POST /form HTTP/1.1\r\nX-Note: GET " + self.content_url + b"small.gif\r\n\r\n",
                 self.content(b"small.gif"), b"CONTENT:\n")
        self.add("content", self.get(self.content_url + b"page.html", b" HTTP/1.0\n\n"),
                 self.content(b"page.html"), b"CONTENT:\n", mode="half")
        self.add("booklist", self.get(self.booklist_url + b"INDEX=0"), self.booklist(b"INDEX=0"), b"BOOKLIST:\n",
                 mode="split")
        self.add("download", self.get(self.getbook_url + b"ebook:mid"), self.book(b"ebook:mid"),
                 b"BOOK_REQUEST:\n", mode="split")

        # Heads over 8,192 bytes: the first 8,192 are read and routed by the
        # request line; the rest is never looked at.
        for target, expected, label in [
                (self.getbook_url + b"ebook:big", self.book(b"ebook:big"), b"BOOK_REQUEST:\n"),
                (self.content_url + b"big.png", self.content(b"big.png"), b"CONTENT:\n"),
                (self.booklist_url + b"INDEX=0", self.booklist(b"INDEX=0"), b"BOOKLIST:\n"),
                (self.store_urls[0], self.store(), b"STORE:\n"),
                (b"http://elsewhere.example/", RESPONSE_404, None)]:
            for size in (REQUEST_MAX + 1, 12000, 30000):
                line = b"GET " + target + b" HTTP/1.1\r\n"
                pad = size - len(line) - len(b"X-Pad: \r\n\r\n")
                self.add("big-head", line + b"X-Pad: " + b"p" * pad + b"\r\n\r\n", expected, label)
        # A head of exactly 8,192 bytes still ends inside what is read.
        line = self.get(self.content_url + b"small.gif", b" HTTP/1.1\r\n")
        self.add("content", line + b"X-Pad: " + b"q" * (REQUEST_MAX - len(line) - 11) + b"\r\n\r\n",
                 self.content(b"small.gif"), b"CONTENT:\n")

        # Hang-ups in the middle of a large response.
        for rst in (False, True):
            self.add("abort", self.get(self.getbook_url + b"ebook:big"), self.book(b"ebook:big"),
                     b"BOOK_REQUEST:\n", mode="abort", rst=rst)
            self.add("abort", self.get(self.content_url + b"big.png"), self.content(b"big.png"), b"CONTENT:\n",
                     mode="abort", rst=rst)
        self.add("closed", b"", RESPONSE_404, None, mode="closed")
        self.add("404", b"", RESPONSE_404, None, mode="half")  # nothing sent, then a half-close

    def garbage(self):
        """Random bytes that hold neither method word: answered with the 404."""
        while True:
            data = self.rnd.randbytes(self.rnd.choice([1, 7, 100, 1500, 4000, REQUEST_MAX, 12000]))
            if b"GET" not in data[:REQUEST_MAX].split(b"\0")[0] and b"POST" not in data[:REQUEST_MAX].split(b"\0")[0]:
                return Exchange("garbage", data, RESPONSE_404, None, mode="half")

    def nul_hidden(self):
        """A NUL ends the text before a valid request: nothing is routed."""
        data = b"\0" + self.get(self.content_url + b"page.html")
        return Exchange("garbage", data, RESPONSE_404, None, mode="half")

    def pick(self):
        roll = self.rnd.random()
        if roll < 0.04:
            return self.garbage()
        if roll < 0.045:
            return self.nul_hidden()
        ex = self.rnd.choice(self.exchanges)
        # Responses of MiBs take the most time: draw again for half of them.
        if len(ex.expected) > 1024 * 1024 and self.rnd.random() < 0.5:
            ex = self.rnd.choice(self.exchanges)
        return ex


# ---------------------------------------------------------------- the client

class Client:
    def __init__(self, port, largest):
        self.port = port
        self.buf = bytearray(largest + 2 * 1024 * 1024)
        self.view = memoryview(self.buf)

    def connect(self, timeout=IO_TIMEOUT):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", self.port))
        return s

    def read_to_eof(self, s):
        n = 0
        while True:
            got = s.recv_into(self.view[n:])
            if got == 0:
                return n
            n += got
            if n >= len(self.buf):
                return n

    def run(self, ex, rnd, timeout=IO_TIMEOUT):
        """Runs one exchange, each wait on the socket at most timeout; returns
        None when it went as it must, or what went wrong."""
        s = self.connect(timeout)
        try:
            if ex.mode == "closed":
                return None
            if ex.mode == "split":
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                a, b = len(ex.request) // 3, 2 * len(ex.request) // 3
                for piece in (ex.request[:a], ex.request[a:b], ex.request[b:]):
                    s.sendall(piece)
            else:
                s.sendall(ex.request)
            if ex.mode == "half":
                s.shutdown(socket.SHUT_WR)
            if ex.mode == "abort":
                want = rnd.randrange(0, len(ex.expected) // 2)
                n = 0
                while n < want:
                    got = s.recv_into(self.view[n:want])
                    if got == 0:
                        break
                    n += got
                if self.view[:n] != ex.expected[:n]:
                    return "the %d bytes before the hang-up differ from the response" % n
                if ex.rst:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return None
            n = self.read_to_eof(s)
            if n != len(ex.expected) or self.view[:n] != ex.expected:
                return describe_difference(bytes(self.view[:n]), ex.expected)
            return None
        except OSError as e:
            return "%s: %s" % (type(e).__name__, e)
        finally:
            s.close()


def describe_difference(got, expected):
    at = next((i for i in range(min(len(got), len(expected))) if got[i] != expected[i]), min(len(got), len(expected)))
    return "got %d bytes, expected %d; first difference at byte %d: got %r, expected %r" % (
        len(got), len(expected), at, got[at:at + 40], expected[at:at + 40])


def read_some(s, limit=1 << 20):
    """The bytes until the peer's end, at most limit of them."""
    got = bytearray()
    while len(got) < limit:
        d = s.recv(min(1 << 20, limit - len(got)))
        if not d:
            break
        got += d
    return bytes(got)


def held_socket(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(IO_TIMEOUT)
    s.connect(("127.0.0.1", port))
    return s


def off_time(what, elapsed, limit):
    """A problem when the end a peer saw did not come at the limit."""
    if elapsed < limit - EARLY or elapsed > limit + LATE:
        return "%s came after %.2f s, not after %.0f s" % (what, elapsed, limit)
    return None


class Held(threading.Thread):
    """A peer held beside the traffic, in a thread of its own. Its function
    returns None when all went as it must, or what went wrong; it sets
    `connected` once the server has the peer, and leaves a note of what the
    peer saw."""

    def __init__(self, kind, function, *args):
        super().__init__(daemon=True)
        self.kind, self.function, self.args = kind, function, args
        self.problem, self.note = "it did not finish", None
        self.connected = threading.Event()

    def run(self):
        try:
            self.problem = self.function(self, *self.args)
        except OSError as e:
            self.problem = "%s: %s: %s" % (self.kind, type(e).__name__, e)
        finally:
            self.connected.set()


def silent_peer(h, port):
    """Connects and sends nothing: the 404 comes when the wait for bytes ends."""
    with held_socket(port) as s:
        started = time.monotonic()
        h.connected.set()
        got = read_some(s)
        elapsed = time.monotonic() - started
    if got != RESPONSE_404:
        return "a silent peer got %r, not the 404 response" % got[:100]
    h.note = "a silent peer got the 404 after %.2f s" % elapsed
    return off_time("a silent peer's 404", elapsed, SILENT_WAIT)


def trickle_head(h, port):
    """Sends its head one byte a second and never ends it: the 404 for what
    came must arrive when the head's time is up, while the peer still
    trickles."""
    text = b"GET http://nowhere.example/trickle HTTP/1.1\r\nX-Trickle: " + b"t" * 200
    with held_socket(port) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        started = time.monotonic()
        h.connected.set()
        answered, sent = None, 0
        # The bytes go half a second off the whole seconds since the connect,
        # so that none crosses the answer at the 30th.
        for k in range(int(2 * HEAD_LIMIT) + 1):
            if select.select([s], [], [], 0.5 if k == 0 else 1.0)[0]:
                answered = time.monotonic() - started
                break
            s.sendall(text[sent:sent + 1])
            sent += 1
        if answered is None:
            return "a trickling head had no answer after %.0f s" % (2 * HEAD_LIMIT)
        got = read_some(s)
    if got != RESPONSE_404:
        return "a trickling head got %r, not the 404 response" % got[:100]
    h.note = "a trickling head got the 404 after %.1f s and %d bytes" % (answered, sent)
    return off_time("a trickling head's 404", answered, HEAD_LIMIT)


def stalled_peer(h, port, download):
    """Asks for the large book with a 4 KiB receive buffer and takes nothing:
    the server must reset it once it has taken nothing for the stall limit."""
    with held_socket(port, rcvbuf=4096) as s:
        s.sendall(download.request)
        started = time.monotonic()
        h.connected.set()
        # Reading nothing, it wakes for the server's reset or close only.
        waiting = select.poll()
        waiting.register(s, select.POLLRDHUP)
        if not waiting.poll(1000 * (STALL_WAIT + LATE + 10)):
            return "a stalled peer was still connected after %.0f s" % (STALL_WAIT + LATE + 10)
        elapsed = time.monotonic() - started
        got, ending = bytearray(), "its end"
        try:
            while len(got) <= len(download.expected):
                d = s.recv(1 << 20)
                if not d:
                    break
                got += d
        except ConnectionResetError:
            ending = "a reset"
    if got != download.expected[:len(got)]:
        return "a stalled peer's %d bytes differ from the response's start" % len(got)
    if len(got) == len(download.expected):
        return "a stalled peer got the whole response"
    if ending != "a reset":
        return "a stalled peer saw its end after %d bytes, not a reset" % len(got)
    h.note = "a stalled peer was reset after %.1f s, having taken %d of %d bytes" % (
        elapsed, len(got), len(download.expected))
    return off_time("a stalled peer's reset", elapsed, STALL_WAIT)


def slow_reader(h, port, download):
    """A reader with a 4 KiB receive buffer taking 4 KiB a second of a large
    download for longer than the stall limit, then the rest at once: it must
    get the whole response."""
    got = bytearray()
    with held_socket(port, rcvbuf=4096) as s:
        s.sendall(download.request)
        started = time.monotonic()
        h.connected.set()
        while time.monotonic() < started + SLOW_READ:
            d = s.recv(4096)
            if not d:
                break
            got += d
            time.sleep(1.0)
        got += read_some(s, len(download.expected) + 1)
    if got != download.expected:
        return "a slow reader: " + describe_difference(bytes(got), download.expected)
    h.note = "a slow reader got all %d bytes in %.1f s" % (len(got), time.monotonic() - started)
    return None


def quick_requests(h, port, client, peers, requests, soak):
    """While every one of peers is held, requests are answered at once."""
    for p in peers:
        if not p.connected.wait(IO_TIMEOUT):
            return "a held peer did not connect"
    time.sleep(0.3)  # the stalled peer's buffers are full
    served, slowest = 0, 0.0
    while all(p.is_alive() for p in peers) and served < 200:
        ex = requests[served % len(requests)]
        started = time.monotonic()
        problem = client.run(ex, None, QUICK_GIVE_UP)
        took = time.monotonic() - started
        soak.expect(console_lines(ex))
        if problem:
            return "a request while peers were held (%s): %s" % (ex.kind, problem)
        if took > QUICK:
            return "a request while peers were held (%s) took %.2f s" % (ex.kind, took)
        served, slowest = served + 1, max(slowest, took)
        time.sleep(0.5)
    if served == 0:
        return "no request was made while the peers were held"
    h.note = "%d requests while %s were held, each answered in %.3f s at most" % (
        served, ", ".join(p.kind for p in peers), slowest)
    return None


def fill_table(port, scenario, client, soak):
    """Every slot taken by a peer whose head stops short: one more peer must
    still be answered at once, the head that waited longest answered as if
    its wait had run out, and every other head when its end comes. Each slot
    then has held a head of 8 KiB and a file read whole. Returns the
    problems, the newcomer's time and how many heads had their answer before
    their end."""
    name = b"exactly16384.gif"
    expected = scenario.content(name)
    line = b"GET " + scenario.content_url + name + b" HTTP/1.1\r\nX-Pad: "
    start = line + b"p" * (REQUEST_MAX - 64 - len(line))
    newcomer = known_booklist(scenario)[0]
    problems, took, early, heads = [], 0.0, [], []
    try:
        for _ in range(SLOTS):
            heads.append(held_socket(port))
            heads[-1].settimeout(QUICK_GIVE_UP)
            heads[-1].sendall(start)
            time.sleep(0.005)  # each one taken before the next: they wait in this order
        time.sleep(0.2)
        started = time.monotonic()
        problem = client.run(newcomer, None, QUICK_GIVE_UP)
        took = time.monotonic() - started
        soak.expect(console_lines(newcomer))
        if problem:
            problems.append("a newcomer to a full table: " + problem)
            return problems, took, 0
        if took > QUICK:
            problems.append("a newcomer to a full table was answered after %.2f s" % took)
        time.sleep(0.2)
        early = [k for k, s in enumerate(heads) if select.select([s], [], [], 0)[0]]
        if early[:1] != [0] or early != list(range(len(early))):
            problems.append("with the table full, heads %s had their answer before their end, not the one that "
                            "waited longest first" % early[:10])
        for k, s in enumerate(heads):
            if k not in early:
                s.sendall(b"\r\n\r\n")
            n = client.read_to_eof(s)
            soak.expect([b"CONTENT:\n"])
            if bytes(client.view[:n]) != expected:
                problems.append("head %d of a full table: %s" % (k, describe_difference(bytes(client.view[:n]),
                                                                                         expected)))
                break
    except OSError as e:
        problems.append("a full table: %s: %s" % (type(e).__name__, e))
    finally:
        for s in heads:
            s.close()
    return problems, took, len(early)


# ---------------------------------------------------------------- the soak

LINE_404 = b"\tHTTP/1.1 404 Not Found\n"


def console_lines(ex):
    """The lines the console must show for an exchange at -v: its route's
    label, and the 404 line for a 404."""
    return ([ex.label] if ex.label else []) + ([LINE_404] if ex.expected == RESPONSE_404 else [])


class Soak:
    """What the clients have done so far, shared by their threads."""

    def __init__(self, server, clients, deadline, time_limit):
        self.server, self.clients, self.deadline, self.time_limit = server, clients, deadline, time_limit
        self.lock = threading.Lock()
        self.counts, self.lines, self.failures = {}, {}, []
        self.held, self.triggers = [], {}  # connection index -> the held peers to start there
        self.slowest = (0.0, None)
        self.stopped = False

    def expect(self, lines):
        with self.lock:
            for line in lines:
                self.lines[line] = self.lines.get(line, 0) + 1

    def count(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def fail(self, problem):
        with self.lock:
            self.failures.append(problem)
            if len(self.failures) > 20:
                self.stopped = True

    def hold(self, peers):
        for h in peers:
            self.count(h.kind)
            self.held.append(h)
            h.start()

    def holding(self):
        return sum(h.is_alive() for h in self.held)

    def drive(self, jobs, first, rnd):
        """Runs jobs (connection indexes from first on) from all clients at once."""
        indexes = iter(range(first, first + len(jobs)))

        def work(client, wrnd):
            while True:
                with self.lock:
                    i = None if self.stopped else next(indexes, None)
                    start = self.triggers.pop(i, [])
                if i is None:
                    return
                if time.monotonic() > self.deadline:
                    self.fail("time limit of %d s reached at connection %d" % (self.time_limit, i))
                    self.stopped = True
                    return
                self.hold(start)
                ex = jobs[i - first]
                started = time.monotonic()
                problem = client.run(ex, wrnd)
                took = time.monotonic() - started
                self.count(ex.kind)
                self.expect(console_lines(ex))
                with self.lock:
                    if took > self.slowest[0]:
                        self.slowest = (took, ex.kind)
                if problem:
                    self.fail("connection %d (%s, %r...): %s" % (i, ex.kind, ex.request[:60], problem))
                    if not self.server.alive():
                        self.fail("the server has died (status %s)" % self.server.proc.returncode)
                        self.stopped = True

        workers = [threading.Thread(target=work, args=(c, random.Random(rnd.random())), daemon=True)
                   for c in self.clients]
        for w in workers:
            w.start()
        for w in workers:
            w.join()


def soak(args, binary, lib, scenario, console_dir):
    rnd = scenario.rnd
    largest = max(len(e.expected) for e in scenario.exchanges)
    server_args = ["-v"] if args.verbose else []
    server = Server(binary, lib.root, console_dir, server_args)
    failures = []
    try:
        client = Client(server.port, largest)
        started = time.monotonic()
        state = Soak(server, [Client(server.port, largest) for _ in range(args.clients)],
                     started + args.time_limit, args.time_limit)
        n = args.connections
        # Every kind once first, so the warm-up has met all of them.
        plan = list(scenario.exchanges) + [scenario.garbage(), scenario.nul_hidden()]
        jobs = [plan[i] if i < len(plan) else scenario.pick() for i in range(n)]
        warm_at = min(n, max(len(plan), n // 10))

        # Peers held beside the traffic, in sets spread over the connections
        # after the warm-up: set k holds silent group k (1 or 2 peers that
        # send nothing), stalled peer k, trickling head k and slow reader k,
        # as far as there are that many, and requests that must be answered
        # at once while they are all held.
        big_download = next(e for e in scenario.exchanges if e.kind == "download" and b"ebook:big" in e.request)
        quick = [known_booklist(scenario)[0], known_content(scenario, b"small.gif")[0],
                 known_book(scenario, b"ebook:mid")[0], known_404(scenario)[0]]
        sets = max(args.silent_groups, args.stalled, args.trickling, args.slow_readers)
        for k in range(sets):
            silent = 1 + k % 2 if k < args.silent_groups else 0
            peers = [Held("silent", silent_peer, server.port) for _ in range(silent)]
            if k < args.stalled:
                peers.append(Held("stalled", stalled_peer, server.port, big_download))
            if k < args.trickling:
                peers.append(Held("trickling", trickle_head, server.port))
            if k < args.slow_readers:
                peers.append(Held("slow reader", slow_reader, server.port, big_download))
            for h in peers:
                state.expect([big_download.label] if h.kind in ("stalled", "slow reader") else [LINE_404])
            peers.append(Held("requests", quick_requests, server.port, Client(server.port, largest), peers[:],
                              quick, state))
            state.triggers.setdefault(warm_at + (n - warm_at) * k // sets, []).extend(peers)

        probe = Exchange("404", b"GET http://x/ HTTP/1.1\r\n\r\n", RESPONSE_404, None)
        samples = []

        def sample(name, at):
            problem = client.run(probe, None)
            state.expect(console_lines(probe))
            if problem:
                state.fail("the probe before a sample: %s" % problem)
            held = state.holding()
            fds = server.fd_count()
            # A client's close reaches the server a moment after the client
            # has seen the end: give the count that moment.
            base = next((s[3] for s in samples if s[0] == "warm"), samples[0][3] if samples else None)
            settle_until = time.monotonic() + 2.0
            while held == 0 and base is not None and fds > base and time.monotonic() < settle_until:
                time.sleep(0.02)
                fds = server.fd_count()
            samples.append((name, at, held, fds, server.rss_kib()))

        sample("start", 0)
        state.drive(jobs[:warm_at], 0, rnd)
        # The table full once, so that every slot has been used before the
        # warm-up's sample.
        problems, newcomer_took, early = fill_table(server.port, scenario, client, state)
        for p in problems:
            state.fail(p)
        print("  the table full: a newcomer answered in %.3f s; %d of the %d heads waiting had their answer before "
              "their end" % (newcomer_took, early, SLOTS))
        sample("warm", warm_at)
        step = max(1, n // 10)
        ends = sorted({e for e in range(step, n + 1, step) if e > warm_at} | {n})
        at = warm_at
        for end in ends:
            if state.stopped or end <= at:
                continue
            state.drive(jobs[at:end], at, rnd)
            at = end
            sample("", at)
        traffic = time.monotonic() - started
        if not state.stopped:
            for peers in state.triggers.values():  # too few connections to reach them
                state.hold(peers)
        for h in state.held:
            h.join(IO_TIMEOUT + SLOW_READ)
            if h.is_alive() or h.problem:
                state.fail(h.problem if not h.is_alive() else "%s: it did not finish" % h.kind)
            elif h.note:
                print("  " + h.note)
        elapsed = time.monotonic() - started
        failures = state.failures
        counts = state.counts
        held_kinds = ("silent", "stalled", "trickling", "slow reader", "requests")
        done = sum(counts.values()) - sum(counts.get(k, 0) for k in held_kinds)

        # Still answering, and nothing grew.
        if server.alive():
            problem = client.run(scenario.exchanges[0], rnd)
            state.expect(console_lines(scenario.exchanges[0]))
            if problem:
                failures.append("after the soak: %s" % problem)
            sample("end", done)
        else:
            failures.append("the server is not running at the end (status %s)" % server.proc.returncode)

        print("soak: %d connections, %d clients at once, in %.1f s, %.0f per second, the slowest %.2f s (%s); "
              "held beside them: %d peers that sent nothing, %d that stalled, %d trickling heads, %d slow readers, "
              "all done in %.1f s" % (
                  done, args.clients, traffic, done / max(traffic, 0.001), state.slowest[0], state.slowest[1],
                  counts.get("silent", 0), counts.get("stalled", 0), counts.get("trickling", 0),
                  counts.get("slow reader", 0), elapsed))
        print("  kinds: " + ", ".join("%s %d" % kv for kv in sorted(counts.items()) if kv[0] not in held_kinds))
        print("  %-6s %12s %5s %6s %10s" % ("", "connections", "held", "fds", "VmRSS KiB"))
        for name, at, held, fds, rss in samples:
            print("  %-6s %12d %5d %6d %10d" % (name, at, held, fds, rss))
        warm = next((s for s in samples if s[0] == "warm"), None)
        end = next((s for s in samples if s[0] == "end"), None)
        if warm:
            for name, at, held, fds, rss in samples[samples.index(warm) + 1:]:
                if held == 0 and fds > warm[3]:
                    failures.append("open descriptors grew from %d after the warm-up to %d at %d connections" % (
                        warm[3], fds, at))
        if warm and end:
            allowed = args.rss_slack_kib + warm[4] // 100
            if args.check_rss and end[4] > warm[4] + allowed:
                failures.append("VmRSS grew from %d KiB after the warm-up to %d KiB (allowed %d more)" % (
                    warm[4], end[4], allowed))
            if not args.check_rss:
                print("  (VmRSS is reported, not checked, in this configuration)")

        # The console tells every connection: its route's label, or the 404 line.
        if args.verbose:
            console = server.out()
            for line, count in sorted(state.lines.items()):
                seen = console.count(b"\n" + line)
                if seen != count:
                    failures.append("the console has %d lines %r, expected %d" % (seen, line, count))
        if server.err() != lib.startup_errors():
            failures.append("the server wrote to standard error: %r" % server.err()[:500])
    finally:
        server.kill()
    return failures


# ---------------------------------------------------------------- the kill test

PRINTABLE = bytes(b if 0x20 <= b <= 0x7e else 0x2e for b in range(256))


def dump(direction, data):
    """The traffic log's dump of data: direction 1 received, 0 sent."""
    out = [b"<<<<\n" if direction == 1 else b">>>>\n"]
    marker = b"> " if direction == 1 else b"< "
    at = 0
    while True:
        chunk = data[at:at + 16]
        cells = (chunk.hex(" ") + " ").encode() if chunk else b""
        line = (marker if chunk else b"") + cells + b"   " * (16 - len(chunk)) + chunk.translate(PRINTABLE) + b"\n"
        out.append(line + b"\n" if len(chunk) < 16 else line)
        at += 16
        if at >= len(data):
            break
    return b"".join(out)


def parse_log(log):
    """Splits the log into (direction, bytes) dumps; each must be exactly the
    dump of its bytes. Returns the dumps and a problem, if any."""
    dumps, starts = [], []
    offset = 0
    for line in log.split(b"\n"):
        if line in (b"<<<<", b">>>>"):
            starts.append((offset, 1 if line == b"<<<<" else 0))
        offset += len(line) + 1
    ends = [s for s, _ in starts[1:]] + [len(log)]
    for (start, direction), end in zip(starts, ends):
        text = log[start:end]
        try:
            data = b"".join(bytes.fromhex(l[2:50].decode("latin-1")) for l in text.split(b"\n")[1:]
                            if l.startswith(b"> " if direction == 1 else b"< "))
        except ValueError:
            return dumps, "the dump at byte %d has a line that is not hex cells: %r" % (start, text[-200:])
        if dump(direction, data) != text:
            return dumps, "the dump at byte %d is not the exact dump of its %d bytes: %r" % (start, len(data),
                                                                                           text[:200])
        dumps.append((direction, data))
    if starts and starts[0][0] != 0 or (not starts and log):
        return dumps, "the log does not start with a dump"
    return dumps, None


def kill_round(args, binary, lib, scenario, console_dir, round_no, rnd):
    """Serves a random mix with -v -l, then a known request, kills the server
    with SIGKILL the moment that request's response has ended, and checks the
    console and the log.

    The client and the server share one CPU, the server at idle priority: the
    end of the response wakes the client, which then runs before the server
    does another step, so the kill lands right where the connection closed."""
    failures = []
    log_name = "traffic-%d.log" % round_no
    log_path = os.path.join(lib.root, log_name)
    cpus = os.sched_getaffinity(0)
    cpu = min(cpus)
    os.sched_setaffinity(0, {cpu})
    try:
        server = Server(binary, lib.root, console_dir, ["-v", "-l", log_name], cpu=cpu)
    except BaseException:
        os.sched_setaffinity(0, cpus)
        raise
    largest = max(len(e.expected) for e in scenario.exchanges)
    client = Client(server.port, largest)
    # Exchanges whose received bytes are certain: no resets, no half-read heads.
    safe = [e for e in scenario.exchanges if not e.rst and e.kind != "closed" and
            (e.kind != "abort" or b"big.png" in e.request) and b"ebook:big" not in e.request]
    mix = [rnd.choice(safe) for _ in range(args.kill_mix)] + [scenario.garbage()]
    rnd.shuffle(mix)
    finals = [
        # (exchange, console lines at -v, the exact dumps of its log)
        lambda: known_404(scenario),
        lambda: known_content(scenario, b"small.gif"),
        lambda: known_booklist(scenario),
        lambda: known_book(scenario, b"ebook:one"),
    ]
    final, console_tail, log_tail = finals[round_no % len(finals)]()
    try:
        for ex in mix:
            problem = client.run(ex, rnd)
            if problem:
                failures.append("kill round %d, %s: %s" % (round_no, ex.kind, problem))
        s = client.connect()
        s.sendall(final.request)
        n = client.read_to_eof(s)
        os.kill(server.pid, signal.SIGKILL)  # the moment the client has seen the end
        s.close()
        server.proc.wait()
        if bytes(client.view[:n]) != final.expected:
            failures.append("kill round %d: the final response: %s" % (
                round_no, describe_difference(bytes(client.view[:n]), final.expected)))
        console = server.out()
        if not console.endswith(console_tail):
            failures.append("kill round %d: the console does not end with the last connection's lines:\n"
                            "  expected end %r\n  got end      %r" % (round_no, console_tail, console[-len(console_tail) - 40:]))
        with open(log_path, "rb") as f:
            log = f.read()
        if not log.endswith(log_tail):
            failures.append("kill round %d: the log does not end with the last connection's dumps:\n"
                            "  expected end %r\n  got end      %r" % (round_no, log_tail[-300:], log[-300:]))
        dumps, problem = parse_log(log)
        if problem:
            failures.append("kill round %d: %s" % (round_no, problem))
        # Group into connections: one received dump, then the sent ones.
        exchanges = []
        for direction, data in dumps:
            if direction == 1:
                exchanges.append([data, b""])
            elif exchanges:
                exchanges[-1][1] += data
            else:
                failures.append("kill round %d: the log starts with a sent dump" % round_no)
        served = mix + [final]
        if len(exchanges) != len(served):
            failures.append("kill round %d: the log holds %d exchanges, %d were served" % (
                round_no, len(exchanges), len(served)))
        for k, (ex, (got_in, got_out)) in enumerate(zip(served, exchanges)):
            if got_in != ex.received:
                failures.append("kill round %d, exchange %d (%s): received dump %s" % (
                    round_no, k, ex.kind, describe_difference(got_in, ex.received)))
            # A peer that hung up gets the log's record of what was sent up to
            # the write that failed: a start of the response, nothing more.
            if ex.mode == "abort" and len(got_out) <= len(ex.expected) and got_out == ex.expected[:len(got_out)]:
                continue
            if got_out != ex.expected:
                failures.append("kill round %d, exchange %d (%s): sent dumps %s" % (
                    round_no, k, ex.kind, describe_difference(got_out, ex.expected)))
        print("kill round %d: %d exchanges, then %s; killed; console %d bytes, log %d bytes, %d dumps" % (
            round_no, len(mix), final.kind, len(console), len(log), len(dumps)))
        if server.err() != lib.startup_errors():
            failures.append("kill round %d: the server wrote to standard error: %r" % (round_no, server.err()[:500]))
    finally:
        server.kill()
        os.sched_setaffinity(0, cpus)
        if os.path.exists(log_path):
            os.remove(log_path)
    return failures


def known_404(scenario):
    target = b"http://nowhere.example/kill-test"
    request = b"GET " + target + b" HTTP/1.1\r\nHost: nowhere.example\r\n\r\n"
    ex = Exchange("404", request, RESPONSE_404, None)
    console = request + b"\nGET " + target + b"\nGET " + target + b" NOT FOUND:\n\tHTTP/1.1 404 Not Found\n"
    return ex, console, dump(1, request) + dump(0, RESPONSE_404)


def known_content(scenario, name):
    target = scenario.content_url + name
    request = b"GET " + target + b" HTTP/1.1\r\n\r\n"
    data = scenario.lib.files["content/" + name.decode()]
    head = head_200(len(data), content_type(name.decode()))
    ex = Exchange("content", request, head + data, b"CONTENT:\n")
    console = (request + b"\nGET " + target + b"\nCONTENT:\nContent=" + content_type(name.decode()).encode() +
               b"\n\tSent content/" + name + b" %d bytes\n" % len(data))
    return ex, console, dump(1, request) + dump(0, head) + dump(0, data)


def known_booklist(scenario):
    target = scenario.booklist_url + b"INDEX=0&REQUEST=3"
    request = b"GET " + target + b" HTTP/1.1\r\n\r\n"
    page = scenario.booklist_page(0, 3)
    head = head_200(len(page), "text/x-booklist")
    ex = Exchange("booklist", request, head + page, b"BOOKLIST:\n")
    console = request + b"\nGET " + target + b"\nBOOKLIST:\n\tSent BOOKLIST %d bytes.\n" % len(page)
    return ex, console, dump(1, request) + dump(0, head) + dump(0, page)


def known_book(scenario, ident):
    target = scenario.getbook_url + ident
    request = b"GET " + target + b" HTTP/1.1\r\n\r\n"
    entry = next(e for e in scenario.lib.table if e["fields"][0] == ident)
    data = scenario.lib.files[entry["path"]]
    head = head_200(len(data), "application/x-softbook")
    ex = Exchange("download", request, head + data, b"BOOK_REQUEST:\n")
    console = (request + b"\nGET " + target + b"\nBOOK_REQUEST:\n\tServing " + entry["path"].encode() +
               b" %d bytes\n" % len(data))
    return ex, console, dump(1, request) + dump(0, head) + dump(0, data)


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", help="the built pagora binary")
    parser.add_argument("--connections", type=int, default=5000, help="connections of the soak (default 5000)")
    parser.add_argument("--clients", type=int, default=6, help="clients connecting at once (default 6)")
    parser.add_argument("--silent-groups", type=int, default=2,
                        help="groups of peers that send nothing (1 or 2 peers each, held 5 s; default 2)")
    parser.add_argument("--stalled", type=int, default=1,
                        help="peers that stop reading a download but stay connected (held 30 s; default 1)")
    parser.add_argument("--trickling", type=int, default=1,
                        help="peers that send their head a byte a second (held 30 s; default 1)")
    parser.add_argument("--slow-readers", type=int, default=1,
                        help="readers that take 4 KiB a second of the large book for 35 s (default 1)")
    parser.add_argument("--kill-rounds", type=int, default=4, help="kill -9 rounds (default 4)")
    parser.add_argument("--kill-mix", type=int, default=40, help="connections before each kill (default 40)")
    parser.add_argument("--big-mib", type=int, default=6, help="MiB of the large book (default 6)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    parser.add_argument("--bookshelf-host", default="bookshelf.example.com")
    parser.add_argument("--directory-host", default="directory.example.com")
    parser.add_argument("--no-rss-check", dest="check_rss", action="store_false",
                        help="report VmRSS without checking it (sanitizer builds)")
    parser.add_argument("--rss-slack-kib", type=int, default=256,
                        help="VmRSS growth allowed after the warm-up, plus 1%% (default 256 KiB)")
    parser.add_argument("--quiet-server", dest="verbose", action="store_false", help="run the soak without -v")
    parser.add_argument("--time-limit", type=int, default=None,
                        help="seconds the soak may take (default 600 plus 20 ms a connection)")
    parser.add_argument("--no-netns", action="store_true", help="do not make a private network namespace")
    args = parser.parse_args()
    if args.time_limit is None:
        args.time_limit = 600 + args.connections // 50
    if not 1 <= args.clients <= SLOTS // 2:
        parser.error("--clients must be 1 to %d" % (SLOTS // 2))

    if os.environ.get(NETNS_MARK) != "1" and not args.no_netns:
        status, why = run_in_private_netns(sys.argv[1:])
        if status is not None:
            return status
        print("NOTE: no private network namespace (%s); running on plain loopback, and the server "
              "listens on all interfaces of this machine meanwhile" % why)
    elif os.environ.get(NETNS_MARK) == "1":
        bring_loopback_up()
        print("in a private network namespace; interfaces: %s" % " ".join(n for _, n in socket.if_nameindex()))

    binary = os.path.abspath(args.binary)
    seed = args.seed if args.seed is not None else int(time.time() * 1000) % 1000000007
    print("seed %d (rerun with --seed %d)" % (seed, seed))
    rnd = random.Random(seed)
    # Killed by SIGTERM (as by a test runner): clean up like at any other end.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tmp = tempfile.mkdtemp(prefix="pagora-soak-")
    try:
        workdir = os.path.join(tmp, "library")
        console_dir = os.path.join(tmp, "console")
        os.makedirs(console_dir)
        lib = Library(workdir, rnd, args.big_mib)
        scenario = Scenario(lib, args.bookshelf_host, args.directory_host, rnd)
        failures = soak(args, binary, lib, scenario, console_dir)
        for k in range(args.kill_rounds):
            failures += kill_round(args, binary, lib, scenario, console_dir, k, rnd)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    print("soak and kill test: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
