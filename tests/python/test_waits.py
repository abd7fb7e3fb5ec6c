"""Finger waits that end by themselves, cancel tokens, and the capacity a Module finds."""

import threading

import pytest

import quorvane


@pytest.fixture
def manual(make_sim):
    sim = make_sim("--manual")
    assert sim.control("store 1 1") == "ok"
    with quorvane.Module.open(sim.pty) as m:
        yield sim, m


WAITS = {
    "enroll": lambda m, **kw: m.enroll(2, **kw),
    "verify": lambda m, **kw: m.verify(1, **kw),
    "identify": lambda m, **kw: m.identify(**kw),
    "verify_finger_with_template": lambda m, **kw: m.verify_finger_with_template(m.get_template(1), **kw),
    "capture_image": lambda m, **kw: m.capture_image(**kw),
}


@pytest.mark.parametrize("wait", WAITS)
def test_a_timeout_ends_a_finger_wait_with_a_timeout_error(manual, wait):
    sim, m = manual
    with pytest.raises(TimeoutError) as e:
        WAITS[wait](m, timeout=0.2)
    assert isinstance(e.value, quorvane.WaitTimeout) and isinstance(e.value, quorvane.Error)
    assert e.value.text == "Timed out: no finger within 0.2 s"
    # Nothing left pending: the next call runs, and a finger now is taken.
    assert m.template_count() == 1
    assert sim.control("press 1") == "ok finger=1"
    assert m.verify(1, timeout=5).matched


@pytest.mark.parametrize("timeout", [0, -1])
def test_a_timeout_must_be_above_zero(manual, timeout):
    _, m = manual
    with pytest.raises(ValueError):
        m.identify(timeout=timeout)


# A limit too far off to reach is no limit, not one already past.
@pytest.mark.parametrize("timeout", [float("inf"), 1e300, 18446744073.709], ids=["inf", "1e300", "585 years"])
def test_a_limit_beyond_any_clock_does_not_end_the_wait(manual, timeout):
    _, m = manual
    token = quorvane.CancelToken()
    timer = threading.Timer(0.3, token.cancel)
    timer.start()
    with pytest.raises(quorvane.Cancelled):
        m.identify(timeout=timeout, cancel=token)
    timer.join()


def test_a_cancel_token_reaches_its_call_even_before_it_starts(manual):
    sim, m = manual
    early = quorvane.CancelToken()
    early.cancel()
    packets = sim.status("packets")
    with pytest.raises(quorvane.Cancelled):
        m.identify(cancel=early)
    assert sim.status("packets") == packets
    # Module.cancel() with nothing running is lost, and so is no stale cancel for the next call.
    m.cancel()
    with pytest.raises(quorvane.WaitTimeout):
        m.identify(timeout=0.2)

    later = quorvane.CancelToken()
    timer = threading.Timer(0.2, later.cancel)
    timer.start()
    with pytest.raises(quorvane.Cancelled):
        m.verify(1, cancel=later)
    timer.join()
    assert later.cancelled


@pytest.mark.parametrize("slots", [500, 3000])
def test_open_takes_the_modules_capacity(make_sim, slots):
    sim = make_sim("--manual", "--capacity", str(slots))
    assert sim.control(f"store {slots} 1") == "ok"
    with quorvane.Module.open(sim.pty) as m:
        assert m.capacity == slots
        assert m.enrolled_slots() == [slots]
        assert m.template_count() == 1


def test_open_refuses_a_capacity_the_module_lacks(make_sim):
    sim = make_sim("--manual", "--capacity", "500")
    with pytest.raises(quorvane.ModuleError) as e:
        quorvane.Module.open(sim.pty, capacity=3000)
    assert e.value.stage == quorvane.OpenStage.CAPACITY
    assert "500 template slots, not 3000" in e.value.text


def test_a_fresh_module_refuses_a_wrong_sized_template(make_sim):
    sim = make_sim("--manual")
    assert sim.control("store 1 1") == "ok"
    with quorvane.Module.open(sim.pty) as m:
        with pytest.raises(quorvane.BadInputError):
            m.put_template(2, b"\x07" * 100)
