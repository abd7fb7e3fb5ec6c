"""Ctrl-C stops a finger wait or a bulk transfer the way the dialog's Stop does,
and Python sees KeyboardInterrupt."""

import signal
import subprocess
import sys
import textwrap

import quorvane

# Prints a line once the operation is under way, then the outcome.
ENROLL = """
    m.enroll(1, callback=lambda step, *_: print(step.name, flush=True))
"""
RESTORE = """
    m.restore(sys.argv[2], progress=lambda done, total: done == 1 and print("UNDER WAY", flush=True))
"""


def interrupted(operation, *args):
    child = textwrap.dedent(
        """
        import sys, quorvane
        with quorvane.Module.open(sys.argv[1]) as m:
            try:
        {}
                print("finished", flush=True)
            except KeyboardInterrupt:
                m.test()
                print("interrupted, link fine", flush=True)
                raise
        """
    ).format(textwrap.indent(textwrap.dedent(operation), " " * 8))
    p = subprocess.Popen(
        [sys.executable, "-c", child, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        first = p.stdout.readline().strip()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert first in ("PLACE_FINGER", "UNDER WAY"), err
    assert out.strip() == "interrupted, link fine", err
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert p.returncode != 0


def test_ctrl_c_ends_a_finger_wait(make_sim):
    sim = make_sim("--manual")
    interrupted(ENROLL, sim.pty)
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

    interrupted(RESTORE, target.pty, str(tmp_path / "lib"))
    with quorvane.Module.open(target.pty) as m:
        assert 0 < m.template_count() < count
