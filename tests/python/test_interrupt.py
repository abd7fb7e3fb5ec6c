"""Ctrl-C during a finger wait stops it the way the dialog's Stop does."""

import signal
import subprocess
import sys
import textwrap

import quorvane

CHILD = textwrap.dedent(
    """
    import sys, quorvane
    with quorvane.Module.open(sys.argv[1]) as m:
        try:
            m.enroll(1, callback=lambda step, *_: print(step.name, flush=True))
            print("enrolled", flush=True)
        except KeyboardInterrupt:
            m.test()
            print("interrupted, link fine", flush=True)
            raise
    """
)


def test_ctrl_c_ends_a_finger_wait_with_keyboard_interrupt(make_sim):
    sim = make_sim("--manual")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, sim.pty], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "PLACE_FINGER"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "interrupted, link fine" in out and "enrolled" not in out
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert child.returncode != 0

    with quorvane.Module.open(sim.pty) as m:
        m.test()
        assert not m.is_slot_used(1)
