# Copyright 2027 The Quorvane Authors
# SPDX-License-Identifier: Apache-2.0
"""The demo page in headless Chromium, against quorvane-serve and quorvane-sim:
what a user of the page does, read back from the page itself."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from functools import partial

import pytest

from cdp import Page

SERVE = os.environ.get("QUORVANE_SERVE", "quorvane-serve")
SIM = os.environ.get("QUORVANE_SIM", "quorvane-sim")
CHROMIUM = os.environ.get("QUORVANE_CHROMIUM", "chromium")
STATIC = os.environ.get("QUORVANE_STATIC",
                        os.path.join(os.path.dirname(__file__), "..", "..", "clients", "js"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = check()
        if v:
            return v
        time.sleep(0.05)
    raise TimeoutError(f"waited {timeout} s for {what}")


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.fixture(scope="module")
def world():
    # Adverts, the token and the browser's profile stay in this run's own folders.
    top = tempfile.mkdtemp(prefix="qvbrowser")
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(top, "run"),
               XDG_CONFIG_HOME=os.path.join(top, "config"), HOME=top)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    procs = []

    def start(args, out=subprocess.DEVNULL):
        p = subprocess.Popen(args, env=env, stdout=out, stderr=open(os.path.join(top, "log"), "ab"),
                             start_new_session=True)
        procs.append(p)
        return p

    try:
        sim_out = os.path.join(top, "sim-out")
        ctl = os.path.join(top, "ctl")
        with open(sim_out, "wb") as out:
            sim = start([SIM, "--place-delay", "100", "--lift-delay", "100", "--capacity", "500",
                         "--ctl", ctl], out)
        pty = wait_until(lambda: (open(sim_out).readline().strip()
                                  if open(sim_out).read().endswith("\n") else None), 15, "the simulator")

        port = free_port()
        serve = start([SERVE, "--listen", str(port), "--static", STATIC])

        def answering():
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/demo.html", timeout=1).read()
                return True
            except OSError:
                return serve.poll() is not None and pytest.fail("quorvane-serve ended")
        wait_until(answering, 15, "quorvane-serve")
        token = subprocess.run([SERVE, "--token"], env=env, capture_output=True, text=True,
                               timeout=10, check=True).stdout.strip()

        profile = os.path.join(top, "profile")
        start([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--no-default-browser-check", "--disable-extensions", "--disable-dev-shm-usage",
               f"--user-data-dir={profile}", "--remote-debugging-port=0", "about:blank"])
        active = os.path.join(profile, "DevToolsActivePort")
        devtools = wait_until(lambda: os.path.exists(active) and open(active).read().split("\n")[0],
                              30, "Chromium's DevTools")
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{devtools}/json/list", timeout=5))
        page = Page(next(t for t in targets if t["type"] == "page")["webSocketDebuggerUrl"])
        page.call("Runtime.enable")
        yield {"page": page, "url": f"http://127.0.0.1:{port}", "token": token, "pty": pty, "ctl": ctl}
        page.close()
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(top, ignore_errors=True)


def load(page, url):
    # The page before must not pass for the one asked for.
    page.eval("if (document.body) delete document.body.dataset.ready")
    page.call("Page.navigate", url=url)
    page.wait_for("document.readyState === 'complete' && document.body && document.body.dataset.ready === 'yes'",
                  what="the demo page")


def enter_token(page, token):
    page.eval(f"document.getElementById('token').value = {json.dumps(token)};"
              "document.getElementById('save-token').click()")


def result(page):
    return page.eval("document.getElementById('result').textContent")


def control(world, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(world["ctl"])
        s.sendall(line.encode() + b"\n")
        reply = b""
        while chunk := s.recv(1024):
            reply += chunk
    assert reply.startswith(b"ok"), reply
    return reply.decode()


def packets_seen(world):
    return dict(kv.split("=", 1) for kv in control(world, "status").split()[1:] if "=" in kv)["packets"]


def steps_shown(page):
    return page.eval("[...document.querySelectorAll('#log li')].map(li => li.textContent)")


def click(page, id_):
    page.eval(f"document.getElementById({json.dumps(id_)}).click()")


def test_a_wrong_secret_is_told_to_the_user(world):
    page = world["page"]
    load(page, world["url"] + "/demo.html")
    enter_token(page, "0" * 64)
    page.wait_for("document.getElementById('result').className === 'bad'", what="the refusal")
    assert "refused the secret" in result(page)
    assert page.eval("document.getElementById('ports').options.length") == 0


def test_enroll_then_verify_from_the_page(world):
    page = world["page"]
    load(page, world["url"] + "/")
    enter_token(page, world["token"])
    pty = json.dumps(world["pty"])
    # The simulator is among the ports the service lists.
    page.wait_for(f"[...document.getElementById('ports').options].some(o => o.text === {pty})",
                  what="the simulator's port in the list")
    page.eval(f"const s = document.getElementById('ports');"
              f"s.value = [...s.options].find(o => o.text === {pty}).value")
    click(page, "open")
    page.wait_for("!document.getElementById('enroll').disabled", what="the module to open")
    assert result(page).startswith("Opened ")
    assert "500 slots" in result(page)

    page.eval("document.getElementById('slot').value = '3'")
    click(page, "enroll")
    page.wait_for("/Enrolled|fail|refused|Timed/i.test(document.getElementById('result').textContent)"
                  " || document.getElementById('result').className === 'bad'", what="the enrollment")
    assert result(page) == "Enrolled slot 3"
    steps = steps_shown(page)
    for line in ("Place finger", "Lift finger", "Press 1 of 3", "Press 3 of 3"):
        assert line in steps, steps

    click(page, "verify")
    page.wait_for("!document.getElementById('verify').disabled && document.getElementById('result').textContent"
                  " !== 'Enrolled slot 3'", what="the verification")
    assert result(page).startswith("Matched slot 3 (") and "undefined" not in result(page), result(page)
    assert "Place finger" in steps_shown(page)

    # The captured image is shown: the page decoded the PNG it was given.
    click(page, "capture")
    page.wait_for("!document.getElementById('capture').disabled && /Image|fail|refused/i.test("
                  "document.getElementById('result').textContent)", what="the capture")
    assert result(page) == "Image 256 x 360"
    page.wait_for("document.getElementById('image').complete", what="the image to load")
    assert page.eval("[document.getElementById('image').naturalWidth,"
                     " document.getElementById('image').naturalHeight]") == [256, 360]


def test_cancel_on_the_page_ends_the_finger_wait_in_the_service(world):
    # Runs after the enrollment: slot 3 holds the finger, the module is open.
    page = world["page"]
    assert not page.eval("document.getElementById('verify').disabled")
    control(world, "auto off")
    control(world, "lift")
    try:
        click(page, "verify")
        page.wait_for("[...document.querySelectorAll('#log li')].some(li => li.textContent === 'Place finger')",
                      what="the wait for a finger")
        click(page, "cancel")
        page.wait_for("!document.getElementById('verify').disabled", timeout=10, what="the cancel")
        assert result(page) == "Cancelled"
        # A wait still running would go on asking the module for an image.
        time.sleep(0.3)
        before = packets_seen(world)
        time.sleep(0.5)
        assert packets_seen(world) == before, "the service still waits for a finger"
    finally:
        control(world, "auto on")
    # Had the service kept waiting, the module would still be busy.
    click(page, "verify")
    page.wait_for("!document.getElementById('verify').disabled", what="the verification")
    assert result(page).startswith("Matched slot 3 (") and "undefined" not in result(page), result(page)


def test_the_page_keeps_the_secret(world):
    page = world["page"]
    load(page, world["url"] + "/demo.html")
    assert page.eval("document.getElementById('token').value") == ""
    pty = json.dumps(world["pty"])
    page.wait_for(f"[...document.getElementById('ports').options].some(o => o.text === {pty})",
                  what="the ports with the kept secret")


def test_a_page_of_another_origin_gets_nothing(world):
    # Another site on this machine, with the secret even: the browser must not let it read an answer.
    site = tempfile.mkdtemp(prefix="qvsite")
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!DOCTYPE html><title>elsewhere</title><body data-ready=yes></body>")
    handler = partial(SimpleHTTPRequestHandler, directory=site)
    handler.log_message = lambda *a: None
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        page = world["page"]
        load(page, f"http://127.0.0.1:{server.server_address[1]}/")
        token = json.dumps(world["token"])
        outcome = page.eval(f"""(async () => {{
            const tries = {{}};
            for (const [name, path] of [["ports", "/v1/ports"], ["modules", "/v1/modules"]]) {{
                try {{
                    const r = await fetch({json.dumps(world["url"])} + path, {{headers: {{Authorization: "Bearer " + {token}}}}});
                    tries[name] = "read " + r.status + " " + (await r.text());
                }} catch (e) {{ tries[name] = "refused"; }}
            }}
            try {{
                await import({json.dumps(world["url"] + "/quorvane.js")});
                tries.client = "loaded";
            }} catch (e) {{ tries.client = "refused"; }}
            return tries;
        }})()""")
        assert outcome == {"ports": "refused", "modules": "refused", "client": "refused"}, outcome
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(site, ignore_errors=True)
