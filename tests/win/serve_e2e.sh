#!/usr/bin/env bash
# quorvane-serve.exe under Wine, spoken to from the Linux side as a web page
# would: HTTP on the loopback, the token in a header. Its modules are Linux
# simulators whose pseudo-terminals are COM ports of the prefix: one that
# presses by itself, one that never presses.
# usage: serve_e2e.sh SERVE_EXE SIM
set -uo pipefail
: "${WINEPREFIX:?the Wine prefix}"
# The client is Debian's python3 and its standard library only. The Wine
# programs get /dev/null for stdin, as this script's own is its program.
exec /usr/bin/python3 - "$@" <<'PY'
import base64, http.client, json, os, re, shutil, signal, socket, struct, subprocess, sys, tempfile
import threading, time, zlib

SERVE = os.path.realpath(sys.argv[1])
SIM = os.path.realpath(sys.argv[2])
WINE = os.environ.get("WINE64", "wine64")
PREFIX = os.environ["WINEPREFIX"]
COM = os.environ.get("QUORVANE_TEST_COM", "com13").upper()
MANUAL_COM = os.environ.get("QUORVANE_TEST_MANUAL_COM", "com14").upper()
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"

work = tempfile.mkdtemp(prefix="quorvane-win-serve.", dir=os.environ.get("TMPDIR", "/tmp"))
# The simulators' adverts and sockets in a folder of this run's own.
os.mkdir(os.path.join(work, "run"), 0o700)
fails = 0
procs = []


def check(ok, what):
    global fails
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        fails += 1
    return ok


def wait_for(cond, seconds, step=0.1):
    end = time.monotonic() + seconds
    while True:
        v = cond()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def wine(*args, timeout=120):
    """A Windows program to its end; (status, output). Through a file: a Wine
    service started on the way keeps no pipe open."""
    out = os.path.join(work, "wine.out")
    with open(out, "wb") as f:
        try:
            rc = subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, stdout=f, stderr=f, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            rc = "hung"
    return rc, open(out, encoding="utf-8", errors="replace").read().replace("\r", "")


class Sim:
    def __init__(self, name, com, *options):
        self.ctl = os.path.join(work, "run", name + ".ctl")
        self.out = os.path.join(work, name + ".out")
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
        with open(self.out, "wb") as f:
            self.proc = subprocess.Popen([SIM, "--ctl", self.ctl, "--capacity", "500", *options], env=env,
                                         stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        procs.append(self.proc)
        line = wait_for(lambda: open(self.out).read().endswith("\n") and open(self.out).readline().strip(), 20)
        if not line or not line.startswith("/dev/") or not wait_for(lambda: os.path.exists(self.ctl), 20):
            sys.exit("FAIL: the simulator did not start: " + open(self.out).read())
        self.link = os.path.join(PREFIX, "dosdevices", com.lower())
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.symlink(line, self.link)

    def control(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.ctl)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while chunk := s.recv(1024):
                reply += chunk
        return reply.decode().strip()

    def packets(self):
        return int(re.search(r" packets=(\d+)", self.control("status")).group(1))


class Serve:
    """quorvane-serve.exe on a port the system picks; its output in a file."""

    def __init__(self):
        self.log_path = os.path.join(work, "serve.log")
        with open(self.log_path, "wb") as f:
            self.proc = subprocess.Popen([WINE, SERVE, "--listen", "0"], stdin=subprocess.DEVNULL, stdout=f,
                                         stderr=subprocess.STDOUT)
        procs.append(self.proc)
        m = wait_for(lambda: self.proc.poll() is not None or
                     re.search(r"listening on http://127\.0\.0\.1:(\d+)\r?\n", self.log()), 60)
        if not isinstance(m, re.Match):
            sys.exit("FAIL: quorvane-serve.exe did not start: " + self.log())
        self.port = int(m.group(1))

    def log(self):
        return open(self.log_path, encoding="utf-8", errors="replace").read()


def token_file():
    rc, out = wine("cmd", "/c", "echo %APPDATA%")
    appdata = out.strip().splitlines()[-1]
    if not re.match(r"^[A-Za-z]:\\", appdata):
        sys.exit("FAIL: no APPDATA: " + out)
    return os.path.join(PREFIX, "drive_c", *appdata[3:].split("\\"), "Quorvane", "serve-token")


def register(com, on):
    """Wine lists only the ports its own devices made: ours are registered as
    a driver of the simulator's would."""
    value = "\\Device\\QuorvaneServeTest" + com
    if on:
        wine("reg", "add", SERIALCOMM, "/v", value, "/t", "REG_SZ", "/d", com, "/f")
    else:
        wine("reg", "delete", SERIALCOMM, "/v", value, "/f")


serve = None
TOKEN = ""


def call(method, path, body=None, headers=None, auth=True, raw=None, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=timeout)
    h = {"Authorization": "Bearer " + TOKEN} if auth else {}
    h.update(headers or {})
    data = raw if raw is not None else json.dumps(body).encode() if body is not None else \
        b"" if method in ("POST", "PUT") else None
    if data is not None:
        h.setdefault("Content-Type", "application/json")
    try:
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read()
    except OSError as e:
        return 0, {"error": "no answer: %s" % e}
    finally:
        c.close()
    try:
        return r.status, json.loads(text) if text else {}
    except ValueError:
        return r.status, {"text": text.decode("latin-1")}


def module_busy():
    status, body = call("GET", "/v1/modules")
    return any(m.get("busy") for m in body.get("modules", []))


def waiting_verify(path, timeout):
    """A verify put on the wire and left waiting for a finger: its socket."""
    s = socket.create_connection(("127.0.0.1", serve.port), timeout=10)
    body = json.dumps({"slot": 1, "timeout": timeout})
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
               % (path, serve.port, TOKEN, len(body), body)).encode())
    return s


def png_rows(data):
    """Checks the signature and every chunk's CRC; the width, height and the
    inflated rows."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, w, h, z = 8, 0, 0, b""
    while at + 12 <= len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        if zlib.crc32(data[at + 4:at + 8 + n]) != struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0]:
            return None
        if kind == b"IHDR":
            w, h = struct.unpack(">II", data[at + 8:at + 16])
        if kind == b"IDAT":
            z += data[at + 8:at + 8 + n]
        at += 12 + n
    return w, h, zlib.decompress(z)


def suite_token(path):
    global serve, TOKEN
    # The first start makes the token file.
    if os.path.exists(path):
        os.remove(path)
    serve = Serve()
    TOKEN = open(path).read().strip() if os.path.exists(path) else ""
    check(re.fullmatch(r"[0-9a-f]{64}", TOKEN) is not None, "the first start makes a token file (%r)" % TOKEN)
    # Wine shows the file's access list to Linux as its mode: nobody but the user.
    check(os.stat(path).st_mode & 0o007 == 0, "the token file is not open to others (mode %o)" % os.stat(path).st_mode)
    rc, out = wine(SERVE, "--token")
    check(rc == 0 and out.strip() == TOKEN, "a second start prints the same token (status %s: %s)" % (rc, out))


def suite_operations(auto):
    ports = call("GET", "/v1/ports")
    check(ports[0] == 200 and COM in ports[1].get("ports", []), "/v1/ports lists %s (%s)" % (COM, ports))
    status, opened = call("POST", "/v1/modules", {"port": COM, "baud": 57600})
    check(status == 201 and opened.get("port") == COM and opened.get("capacity") == 500,
          "the module on %s opens (%s %s)" % (COM, status, opened))
    m = "/v1/modules/" + opened.get("id", "none")
    check(call("POST", m + "/test") == (200, {"ok": True}), "the connection test passes")

    # Enrollment, with its steps read from the event stream meanwhile.
    stream, ready = [], threading.Event()

    def read_events():
        c = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=30)
        c.request("GET", m + "/events", headers={"Authorization": "Bearer " + TOKEN})
        r = c.getresponse()
        while line := r.readline().decode():
            stream.append(line)
            if line.startswith(": ready"):
                ready.set()
            if "".join(stream).find("event: idle\ndata: {}") >= 0:
                break
        c.close()

    reader = threading.Thread(target=read_events, daemon=True)
    reader.start()
    check(ready.wait(20), "the event stream says it is ready")
    status, body = call("POST", m + "/enroll", {"slot": 5, "presses": 3, "timeout": 20})
    check((status, body) == (200, {"slot": 5}), "enroll fills slot 5 (%s %s)" % (status, body))
    reader.join(20)
    events = "".join(stream)
    wanted = ['event: press\ndata: {"press":%d,"presses":3}' % n for n in (1, 2, 3)] + \
        ['event: wait\ndata: {"finger":"place"}', 'event: wait\ndata: {"finger":"lift"}', "event: idle\ndata: {}"]
    check(all(e in events for e in wanted) and
          events.find('"press":1,') < events.find('"press":2,') < events.find('"press":3,'),
          "enroll tells place, lift and press n of 3 in order:\n" + events)

    status, v = call("POST", m + "/verify", {"slot": 5, "timeout": 20})
    check(status == 200 and v.get("matched") is True and v.get("slot") == 5, "verify matches slot 5 (%s)" % v)
    status, i = call("POST", m + "/identify", {"timeout": 20})
    check(status == 200 and i.get("matched") is True and i.get("slot") == 5, "identify finds slot 5 (%s)" % i)
    status, img = call("POST", m + "/image", {"format": "png", "timeout": 20})
    got = png_rows(base64.b64decode(img.get("data", ""))) if status == 200 else None
    check(got is not None and got[:2] == (256, 360) == (img["width"], img["height"]) and
          len(got[2]) == 360 * (1 + 256),
          "image is a 256 x 360 grey PNG (%s %s)" % (status, got and got[:2] + (len(got[2]),)))

    check(call("GET", m + "/templates") == (200, {"count": 1, "slots": [5]}), "the list holds slot 5")
    status, t = call("GET", m + "/templates/5")
    check(status == 200 and t.get("slot") == 5 and len(base64.b64decode(t.get("data", ""))) > 0,
          "template 5 comes as base64 (%s)" % status)
    status, dup = call("PUT", m + "/templates/9", {"data": t.get("data", "")})
    check(status == 422 and dup.get("error") == "module", "the module refuses a second copy of a finger (%s)" % dup)
    check(call("DELETE", m + "/templates/5")[0] == 204, "delete slot 5")
    check(call("PUT", m + "/templates/9", {"data": t.get("data", "")})[0] == 204, "put the template into slot 9")
    check(call("GET", m + "/templates") == (200, {"count": 1, "slots": [9]}), "the list holds slot 9 alone")
    check(call("POST", m + "/verify", {"slot": 9})[1].get("matched") is True, "the template put back verifies")

    # A finger that does not come: the second request is busy at once, the first ends at its deadline.
    auto.control("auto off")
    auto.control("lift")
    first = {}

    def waiting():
        t0 = time.monotonic()
        first["answer"] = call("POST", m + "/verify", {"slot": 9, "timeout": 4})
        first["took"] = time.monotonic() - t0

    waiter = threading.Thread(target=waiting)
    waiter.start()
    check(wait_for(module_busy, 10), "the module says it is busy while it waits")
    second = call("POST", m + "/test")
    check(second[0] == 409 and second[1].get("error") == "busy", "a second request is busy (%s)" % (second,))
    waiter.join(60)
    status, body = first.get("answer", (0, {}))
    check(status == 504 and body.get("error") == "timeout" and 3.5 < first.get("took", 0) < 15,
          "the wait ends at its deadline with 504 (%s %s after %.1f s)" % (status, body, first.get("took", 0)))
    auto.control("auto on")
    check(call("POST", m + "/test")[0] == 200, "after the deadline the module is free")


def suite_refusals():
    own = "http://127.0.0.1:%d" % serve.port
    wrong = TOKEN[:10] + ("b" if TOKEN[10] == "a" else "a") + TOKEN[11:]
    cases = [
        ("the own origin", {"Origin": own}, True, 200, None),
        ("no token", {}, False, 401, "token"),
        ("a wrong token", {"Authorization": "Bearer " + wrong}, False, 401, "token"),
        ("another origin", {"Origin": "https://evil.example"}, True, 403, "origin"),
        ("a forged Host", {"Host": "evil.example:%d" % serve.port}, True, 421, "host"),
    ]
    for what, headers, auth, want, kind in cases:
        status, body = call("GET", "/v1/ports", headers=headers, auth=auth)
        check(status == want and (kind is None or body.get("error") == kind),
              "%s: %d %s (%s %s)" % (what, want, kind or "", status, body))
    status, body = call("POST", "/v1/modules", raw=b" " * (65 * 1024))
    check(status == 413 and body.get("error") == "too_large", "a body over 64 KiB: 413 (%s %s)" % (status, body))
    check(TOKEN not in serve.log(), "the log does not show the token")


def suite_client_gone(manual):
    """The module that never presses: a waiting client that goes away frees it."""
    status, opened = call("POST", "/v1/modules", {"port": MANUAL_COM, "baud": 57600})
    check(status == 201, "the module on %s opens (%s %s)" % (MANUAL_COM, status, opened))
    m = "/v1/modules/" + opened.get("id", "none")
    manual.control("store 1 1")
    s = waiting_verify(m + "/verify", 120)
    check(wait_for(module_busy, 10), "the verify waits for a finger")
    before = manual.packets()
    time.sleep(1)
    check(manual.packets() > before, "while it waits the module is asked for an image")
    check(call("POST", m + "/test")[0] == 409, "meanwhile the module is busy")
    s.close()
    t0 = time.monotonic()
    freed = wait_for(lambda: call("POST", m + "/test")[0] == 200, 10, 0.2)
    check(freed, "the module is free %.1f s after its client went away" % (time.monotonic() - t0))
    check(wait_for(lambda: "verify on m2 cancelled: the client went away" in serve.log(), 5),
          "the service says why it stopped waiting")
    time.sleep(0.5)
    before = manual.packets()
    time.sleep(1.5)
    after = manual.packets()
    check(after == before, "the module is not polled any more (%d then %d packets)" % (before, after))


def suite_stop():
    """Ctrl-C with two modules open and a keep-alive connection idle."""
    idle = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=30)
    idle.request("GET", "/v1/modules", headers={"Authorization": "Bearer " + TOKEN})
    listed = json.loads(idle.getresponse().read())
    check(len(listed.get("modules", [])) == 2, "two modules are open (%s)" % listed)
    t0 = time.monotonic()
    serve.proc.send_signal(signal.SIGINT)
    try:
        rc = serve.proc.wait(20)
    except subprocess.TimeoutExpired:
        rc = "still running"
    took = time.monotonic() - t0
    check(rc == 0 and took < 5, "Ctrl-C ends the service with status 0 (%s after %.1f s)" % (rc, took))
    idle.close()
    if rc != 0:
        serve.proc.kill()
        serve.proc.wait()


def suite_open_token(path):
    """A token file that others may read is refused, and the service does not start."""
    # Wine keeps a file's security descriptor in an attribute when the file
    # system takes one, else it makes the access list from the mode: without
    # the attribute, read for others is an Everyone entry.
    try:
        os.removexattr(path, "user.wine.sd")
    except OSError:
        pass
    os.chmod(path, os.stat(path).st_mode | 0o004)
    # A refusal ends it at once; a start that goes on is cut short.
    rc, out = wine(SERVE, "--listen", "0", timeout=20)
    check(rc == 1 and "\\Quorvane\\serve-token must be a file of yours that only you can read" in out,
          "a token file readable by Everyone stops the start (status %s: %s)" % (rc, out.strip()))
    os.chmod(path, os.stat(path).st_mode & ~0o007)
    rc, out = wine(SERVE, "--token")
    check(rc == 0 and out.strip() == TOKEN, "closed again, the same token serves (status %s: %s)" % (rc, out.strip()))


try:
    path = token_file()
    register(COM, True)
    register(MANUAL_COM, True)
    auto = Sim("auto", COM, "--place-delay", "150", "--lift-delay", "50", "--seed", "7")
    manual = Sim("manual", MANUAL_COM, "--manual", "--seed", "7")
    suite_token(path)
    suite_operations(auto)
    suite_refusals()
    suite_client_gone(manual)
    suite_stop()
    suite_open_token(path)
finally:
    if fails and serve:
        print("quorvane-serve.exe said:\n" + serve.log())
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    for com in (COM, MANUAL_COM):
        register(com, False)
        link = os.path.join(PREFIX, "dosdevices", com.lower())
        if os.path.islink(link) and os.readlink(link).startswith("/dev/pts/"):
            os.remove(link)
    shutil.rmtree(work, ignore_errors=True)

if fails:
    sys.exit("%d check(s) failed" % fails)
print("all passed")
PY
