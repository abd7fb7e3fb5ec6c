"""Ctrl-C stops a finger wait or a bulk transfer the way the dialog's Stop does,
and Python sees KeyboardInterrupt.

The operations run without callbacks: a callback runs Python code, which
would see the interrupt by itself."""

import signal
import subprocess
import sys
import textwrap
import time

import quorvane

CHILD = """
import signal, sys, quorvane
# As in a terminal, whatever the test runner's own Ctrl-C disposition.
signal.signal(signal.SIGINT, signal.default_int_handler)
with quorvane.Module.open(sys.argv[1]) as m:
    print("opened", flush=True)
    try:
        {}
        print("finished", flush=True)
    except KeyboardInterrupt:
        m.test()
        print("interrupted, link fine", flush=True)
        raise
"""


def interrupt(operation, args, under_way):
    """Runs operation in a child, sends SIGINT once under_way() is true."""
    p = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD).format(operation), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert p.stdout.readline().strip() == "opened"
        deadline = time.monotonic() + 10
        while not under_way() and time.monotonic() < deadline:
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert out.strip() == "interrupted, link fine", err
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert p.returncode != 0


def test_ctrl_c_ends_a_finger_wait(make_sim):
    sim = make_sim("--manual")
    start = time.monotonic()
    interrupt("m.enroll(1)", [sim.pty], lambda: time.monotonic() - start > 1)
    with quorvane.Module.open(sim.pty) as m:
        m.test()
        assert not m.is_slot_used(1)


def test_ctrl_c_ends_a_restore_between_templates(make_sim, tmp_path):
    source, target = make_sim(), make_sim("--pace")
    count = 60
    for slot in range(1, count + 1):
        assert source.control(f"store {slot} {slot}") == "ok"
    with quorvane.Module.open(source.pty) as m:
        m.backup(tmp_path / "lib")

    interrupt("m.restore(sys.argv[2])", [target.pty, str(tmp_path / "lib")], lambda: target.status("enrolled") != "0")
    with quorvane.Module.open(target.pty) as m:
        assert 0 < m.template_count() < count
