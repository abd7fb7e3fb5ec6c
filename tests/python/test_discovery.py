"""What a front end needs beside the operations: ports and drives, a scan,
why an open failed, progress, finger waits and the LED, the stop request and
the tables."""

import os
import shutil
import tempfile
import threading
import time

import pytest

import quorvane


@pytest.fixture
def module(sim):
    with quorvane.Module.open(sim.pty) as m:
        yield m


def test_a_running_simulator_is_listed_once_as_one(sim):
    mine = [p for p in quorvane.list_serial_ports() if p.path == sim.pty]
    assert len(mine) == 1
    assert mine[0].kind == quorvane.PortKind.SIMULATOR
    assert mine[0].simulator_pid == sim.proc.pid
    assert mine[0].present


def test_a_simulators_virtual_drive_is_listed(make_sim):
    folder = tempfile.mkdtemp(prefix="qvusb")
    try:
        drive = os.path.join(folder, "drive")
        sim = make_sim("--usb-socket", drive)
        mine = [d for d in quorvane.list_usb_drives() if d.path == drive]
        assert [(d.kind, d.simulator_pid) for d in mine] == [(quorvane.DriveKind.VIRTUAL, sim.proc.pid)]
    finally:
        shutil.rmtree(folder)


def test_scan_finds_the_rate_and_the_device_id(make_sim):
    sim = make_sim("--device-id", "5")
    r = quorvane.scan_port(sim.pty)
    assert r and (r.baud, r.device_id) == (115200, 5)
    missing = quorvane.scan_port("/dev/quorvane-no-such-port")
    assert not missing and not missing.port_opened and missing.device_id is None
    tried = []
    assert not quorvane.scan_port(sim.pty, on_try=lambda baud: tried.append(baud))
    assert tried == [115200]

    def refuse(baud):
        raise KeyError(baud)

    with pytest.raises(KeyError):
        quorvane.scan_port(sim.pty, on_try=refuse)


@pytest.mark.parametrize(
    "how, stage",
    [
        ("missing", quorvane.OpenStage.PORT),
        ("silent", quorvane.OpenStage.CONNECTION_TEST),
        ("secure", quorvane.OpenStage.KEY_EXCHANGE),
    ],
)
def test_a_failed_open_says_how_far_it_got(make_sim, monkeypatch, tmp_path, how, stage):
    monkeypatch.setenv("QUORVANE_HOST_KEY", str(tmp_path / "no-key"))
    port = "/dev/quorvane-no-such-port" if how == "missing" else make_sim(*(["--silent"] if how == "silent" else [])).pty
    with pytest.raises(quorvane.LinkError) as e:
        quorvane.Module.open(port, secure=how == "secure")
    assert e.value.stage == stage
    # Why the key exchange failed; what a failed test looks like.
    assert bool(e.value.reason) == (how != "missing")
    if how == "silent":
        assert e.value.reason.startswith("Nothing came back on " + port)


def test_the_links_messages_reach_the_caller_as_they_come():
    said = []
    with pytest.raises(quorvane.LinkError) as e:
        quorvane.Module.open("/dev/quorvane-no-such-port", messages=lambda text, caption: said.append((caption, text)))
    assert said == [("Quorvane", e.value.text)]
    assert e.value.text.startswith("Failed to open /dev/quorvane-no-such-port port!")


def test_other_errors_have_no_stage(module):
    with pytest.raises(quorvane.BadInputError) as e:
        module.delete_template(0)
    assert e.value.stage is None and e.value.reason == ""


def test_progress_carries_the_figures(module):
    seen = []
    module.set_progress_observer(seen.append)
    image = module.capture_image()
    assert len(seen) >= 2
    assert {p.kind for p in seen} == {quorvane.ProgressKind.IMAGE_FROM_MODULE}
    last = seen[-1]
    assert (last.what, last.done, last.total, last.wire_left, last.baud) == (
        "Uploading image",
        len(image.pixels),
        len(image.pixels),
        0,
        115200,
    )
    percent, rate, seconds_left = seen[0].figures(0, 0.0)
    assert rate < 0 < seconds_left
    module.set_progress_observer(None)
    module.capture_image()
    assert seen[-1] is last


def test_finger_waits_light_the_led_from_the_callback(sim, module):
    assert sim.control("store 1 1") == "ok"
    leds = []

    def on_wait(waiting):
        # The module is in the middle of its operation: this must not wait for it.
        module.set_led(waiting)
        leds.append((waiting, sim.status("led")))

    module.set_finger_wait_callback(on_wait)
    module.verify(1)
    assert leds == [(True, "1"), (False, "0")]
    attempt = module.last_match
    assert attempt.compared and attempt.result == 0
    module.template_count()
    assert not module.last_match.compared
    assert not module.enroll_wait_failed


def test_the_stop_request_ends_a_finger_wait(make_sim):
    sim = make_sim("--manual")
    with quorvane.Module.open(sim.pty) as m:
        waiting = threading.Event()
        m.set_finger_wait_callback(lambda w: waiting.set() if w else None)
        stopper = threading.Thread(target=lambda: (waiting.wait(10), time.sleep(0.1), quorvane.request_stop()))
        stopper.start()
        try:
            with pytest.raises(quorvane.LinkError):
                m.identify()
            assert quorvane.stop_requested()
        finally:
            stopper.join()
            quorvane.clear_stop_request()
        m.test()


def test_the_tables_are_what_the_operations_enforce(module):
    rates = quorvane.baud_rates()
    assert len(rates) == 8 and rates[4] == 115200
    names = [p.name for p in quorvane.params()]
    assert names == ["device-id", "security-level", "duplication-check", "baudrate", "auto-learn"]
    for p in quorvane.params():
        with pytest.raises(quorvane.BadInputError) as e:
            module.set_param(p.param, p.max + 1)
        assert e.value.text == p.refusal
    limits = quorvane.limits()
    with pytest.raises(quorvane.BadInputError):
        module.set_serial_number("x" * (limits.serial_number_bytes + 1))
    with pytest.raises(quorvane.BadInputError):
        module.put_template(1, bytes(limits.template_bytes + 1))
