"""Simulated modules for the Python tests: quorvane-sim on a pseudo-terminal,
driven through its control socket."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

SIM = os.environ.get("QUORVANE_SIM", "quorvane-sim")
# The simulators' adverts go in a folder of this run's own: a drive scan must
# never reach, and break, the simulators of tests running beside it.
_RUNTIME = tempfile.mkdtemp(prefix="qvrun")
os.environ["XDG_RUNTIME_DIR"] = _RUNTIME
# Fingers land and leave 30 ms after being asked for: quick, and still a wait.
QUICK = ["--place-delay", "30", "--lift-delay", "30", "--calibration-ms", "200"]


class Sim:
    def __init__(self, *args):
        # Unix socket paths are short; pytest's tmp_path may not be.
        self.dir = tempfile.mkdtemp(prefix="qvsim")
        self.ctl = os.path.join(self.dir, "ctl")
        out_path = os.path.join(self.dir, "out")
        with open(out_path, "wb") as out:
            self.proc = subprocess.Popen(
                [SIM, *QUICK, "--ctl", self.ctl, *args],
                stdout=out,
                stderr=subprocess.DEVNULL,
                preexec_fn=os.setpgrp,  # a Ctrl-C meant for a test's child is not the simulator's
            )
        self.pty = ""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(out_path) as f:
                line = f.readline()
            if line.endswith("\n") and os.path.exists(self.ctl):
                self.pty = line.strip()
                break
            time.sleep(0.02)
        if not self.pty:
            self.stop()
            raise RuntimeError("quorvane-sim did not start")

    def control(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.ctl)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while chunk := s.recv(1024):
                reply += chunk
        return reply.decode().rstrip("\n")

    def status(self, key):
        for item in self.control("status").split():
            k, _, v = item.partition("=")
            if k == key:
                return v
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def make_sim():
    """make_sim(*options) starts a simulator; all are stopped after the test."""
    sims = []

    def make(*args):
        sims.append(Sim(*args))
        return sims[-1]

    yield make
    for s in sims:
        s.stop()


@pytest.fixture
def sim(make_sim):
    return make_sim()


def pytest_unconfigure(config):
    shutil.rmtree(_RUNTIME, ignore_errors=True)
