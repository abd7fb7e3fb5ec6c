"""restore() and mirror() from Python: the duplication check after a restore
a callback ended, and a replacing restore onto a used module."""

import pytest

import quorvane


@pytest.fixture
def backup(make_sim, tmp_path):
    """A folder with the templates of fingers 1, 2 and 3 in slots 1, 2 and 3."""
    src = make_sim()
    for slot in (1, 2, 3):
        assert src.control(f"store {slot} {slot}") == "ok"
    folder = tmp_path / "lib"
    with quorvane.Module.open(src.pty) as m:
        m.backup(folder)
    return folder


class Stop(Exception):
    pass


def raise_stop(module):
    raise Stop()


def cancel(module):
    module.cancel()


@pytest.mark.parametrize("action, expected", [(raise_stop, Stop), (cancel, quorvane.Cancelled)])
def test_a_restore_a_callback_ends_sets_the_check_back(make_sim, backup, action, expected):
    target = make_sim()
    with quorvane.Module.open(target.pty) as m:

        def progress(done, total):
            if done == 1:
                action(m)

        with pytest.raises(expected):
            m.restore(backup, progress=progress)
        assert target.status("dup_check") == "1"
        assert m.enrolled_slots() == [1]


def test_replace_and_mirror_make_a_used_module_hold_exactly_the_source(make_sim, backup):
    target = make_sim()
    for line in ("store 2 9", "store 7 3"):  # another finger; the backup's slot 3 finger elsewhere
        assert target.control(line) == "ok"
    with quorvane.Module.open(target.pty) as m:
        with pytest.raises(quorvane.ModuleError):
            m.restore(backup)  # slot 2 is in use
        r = m.restore(backup, replace=True)
        assert (r.slots, r.same, r.removed) == ([2, 3], 1, [7])
        assert m.enrolled_slots() == [1, 2, 3]
        assert m.compare(backup).same == 3

    other = make_sim()
    assert other.control("store 4 4") == "ok"
    with quorvane.Module.open(target.pty) as a, quorvane.Module.open(other.pty) as b:
        seen = []
        r = b.mirror(a, progress=lambda done, total: seen.append((done, total)))
        assert (r.slots, r.removed) == ([1, 2, 3], [4])
        assert seen[0] == (0, 3) and seen[-1] == (4, 4)
        assert [b.get_template(s) for s in (1, 2, 3)] == [a.get_template(s) for s in (1, 2, 3)]
        with pytest.raises(ValueError):
            b.mirror(b)
    assert other.status("dup_check") == "1"
