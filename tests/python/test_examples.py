"""The examples in examples/python, run as a user would, against two simulators."""

import os
import subprocess
import sys

import pytest

import quorvane

EXAMPLES = os.environ.get("QUORVANE_EXAMPLES") or os.path.join(
    os.path.dirname(__file__), "..", "..", "examples", "python"
)


def run(script, *args):
    return subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, script), *args],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_sync_copies_every_template(make_sim):
    a, b = make_sim(), make_sim()
    for slot, finger in [(1, 1), (7, 2), (2999, 3)]:
        assert a.control(f"store {slot} {finger}") == "ok"
    assert b.control("store 7 4") == "ok"  # overwritten by A's

    r = run("sync.py", a.pty, b.pty)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["1: copied", "7: copied", "2999: copied"]
    with quorvane.Module.open(a.pty) as ma, quorvane.Module.open(b.pty) as mb:
        assert mb.enrolled_slots() == [1, 7, 2999]
        for slot in (1, 7, 2999):
            assert mb.get_template(slot) == ma.get_template(slot)


def test_sync_works_on_a_target_holding_a_source_finger_elsewhere(make_sim):
    a, b = make_sim(), make_sim()
    for slot, finger in [(1, 1), (2, 2)]:
        assert a.control(f"store {slot} {finger}") == "ok"
    assert b.control("store 5 2") == "ok"  # A's slot 2 finger, in a slot of B's own
    assert b.control("store 1 8") == "ok"

    r = run("sync.py", a.pty, b.pty)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["1: copied", "2: copied", "5: removed"]
    with quorvane.Module.open(a.pty) as ma, quorvane.Module.open(b.pty) as mb:
        assert mb.enrolled_slots() == [1, 2]
        for slot in (1, 2):
            assert mb.get_template(slot) == ma.get_template(slot)
        assert mb.get_param(quorvane.Param.DUPLICATION_CHECK) == 1


def test_sync_names_a_slot_it_could_not_copy(make_sim):
    a, b = make_sim(), make_sim()
    for slot in (1, 2):
        assert a.control(f"store {slot} {slot}") == "ok"
    assert b.control("fault store 2 1") == "ok"  # B refuses to store slot 2

    r = run("sync.py", a.pty, b.pty)
    assert r.returncode == 1
    assert "1: copied" in r.stdout and r.stderr.startswith("2: ")


@pytest.fixture
def database(tmp_path):
    return str(tmp_path / "people.db")


def test_database_enroll_push_identify(make_sim, database):
    desk, door = make_sim("--finger", "3"), make_sim("--finger", "4")
    assert run("database.py", database, "enroll", "Alice", "--port", desk.pty).returncode == 0
    assert desk.control("finger 4") == "ok"
    r = run("database.py", database, "enroll", "Bob", "--port", desk.pty)
    assert r.returncode == 0, r.stderr
    assert "Bob is number 2" in r.stdout
    assert desk.status("enrolled") == "0"  # the desk keeps nothing

    r = run("database.py", database, "push", "--port", door.pty)
    assert r.returncode == 0, r.stderr
    assert door.status("enrolled") == "2"

    r = run("database.py", database, "identify", "--port", door.pty)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (0, "Bob"), r.stderr
    assert door.control("finger 3") == "ok"
    r = run("database.py", database, "identify", "--port", door.pty)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (0, "Alice"), r.stderr
    assert door.control("finger 5") == "ok"
    r = run("database.py", database, "identify", "--port", door.pty)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (1, "unknown"), r.stderr
