"""A backup's folder and a progress callback that raises."""

import os

import pytest

import quorvane


class Stop(Exception):
    pass


@pytest.mark.parametrize("last_only", [False, True])
def test_a_raising_progress_callback_replaces_nothing(sim, tmp_path, last_only):
    for slot, finger in [(3, 1), (9, 2)]:
        assert sim.control(f"store {slot} {finger}") == "ok"
    folder = tmp_path / "lib"
    with quorvane.Module.open(sim.pty) as m:
        m.backup(folder)
        before = {n: (folder / n).read_bytes() for n in os.listdir(folder)}
        assert sim.control("store 12 3") == "ok"

        def progress(done, total):
            if not last_only or done == total:
                raise Stop()

        # The error is the callback's, and the folder holds the old backup alone.
        with pytest.raises(Stop):
            m.backup(folder, progress=progress)
        assert {n: (folder / n).read_bytes() for n in os.listdir(folder)} == before
        assert [d.slot for d in m.diff(folder)] == [12]
