"""quorvane.Module end to end against quorvane-sim."""

import datetime
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

import quorvane
from conftest import SIM


@pytest.fixture
def module(sim):
    with quorvane.Module.open(sim.pty) as m:
        yield m


def test_open_test_and_close(sim):
    with quorvane.Module.open(sim.pty, 115200) as m:
        assert m.is_open and not m.is_secure
        assert (m.port, m.baud, m.capacity) == (sim.pty, 115200, 3000)
        m.test()
    assert not m.is_open
    with pytest.raises(ValueError, match="closed"):
        m.template_count()
    m.close()  # twice is fine


@pytest.mark.parametrize(
    "open_module, error",
    [
        (lambda sim: quorvane.Module.open("/dev/no-such-port"), quorvane.LinkError),
        (lambda sim: quorvane.Module.open(sim.pty, 12345), quorvane.BadInputError),
        (lambda sim: quorvane.Module.open(sim.pty, capacity=700), quorvane.BadInputError),
        # Asked for the envelope with no host key to run it with.
        (lambda sim: quorvane.Module.open(sim.pty, secure=True), quorvane.LinkError),
        (lambda sim: quorvane.Module.open_usb(sim.pty), quorvane.BadInputError),
    ],
    ids=["missing port", "baud", "capacity", "secure without key", "usb drive not virtual"],
)
def test_open_failures(sim, monkeypatch, tmp_path, open_module, error):
    monkeypatch.setenv("QUORVANE_HOST_KEY", str(tmp_path / "no-key"))
    with pytest.raises(error) as e:
        open_module(sim)
    assert e.value.text and str(e.value) == e.value.text
    assert e.value.code == (2 if error is quorvane.LinkError else 0)


def test_open_usb_reaches_a_virtual_drive(make_sim):
    folder = tempfile.mkdtemp(prefix="qvusb")  # unix socket paths are short
    try:
        drive = os.path.join(folder, "drive")
        sim = make_sim("--usb-socket", drive)
        assert sim.control("store 4 1") == "ok"
        with quorvane.Module.open_usb(drive) as m:
            assert m.port == drive
            assert m.enrolled_slots() == [4]
            assert m.verify(4).matched
    finally:
        shutil.rmtree(folder)


def test_silent_module_is_a_link_error(make_sim):
    sim = make_sim("--silent")
    with pytest.raises(quorvane.LinkError) as e:
        quorvane.Module.open(sim.pty)
    assert e.value.text == "Fail in communicating with the device !"


def test_enroll_verify_identify(sim, module):
    steps = []
    module.enroll(12, presses=3, callback=lambda *a: steps.append(a))
    places = [s for s in steps if s[0] == quorvane.EnrollStep.PLACE_FINGER]
    assert places == [
        (quorvane.EnrollStep.PLACE_FINGER, 1, 3, "Input your finger"),
        (quorvane.EnrollStep.PLACE_FINGER, 2, 3, "Input 2 More Finger"),
        (quorvane.EnrollStep.PLACE_FINGER, 3, 3, "Input 1 More Finger"),
    ]
    # A lift is asked for only while the finger is still on the sensor.
    assert {s[0] for s in steps} <= {quorvane.EnrollStep.PLACE_FINGER, quorvane.EnrollStep.LIFT_FINGER}
    assert module.is_slot_used(12) and module.enrolled_slots() == [12] and module.template_count() == 1

    r = module.verify(12)
    assert r and r.matched and r.slot == 12 and r.time_ms >= 0
    r = module.identify()
    assert r.matched and r.slot == 12

    assert sim.control("finger 2") == "ok"
    assert not module.verify(12)
    assert not module.identify().matched


def test_templates_round_trip(sim, module):
    module.set_param(quorvane.Param.DUPLICATION_CHECK, 0)
    module.enroll(1)
    t = module.get_template(1)
    assert isinstance(t, bytes) and len(t) == int(sim.status("template_size"))
    for slot, data in [(2, t), (3, bytearray(t)), (4, memoryview(t))]:
        module.put_template(slot, data)
    assert module.enrolled_slots() == [1, 2, 3, 4]
    assert module.get_template(3) == t
    assert module.first_empty_slot() == 5
    assert module.verify_template(1, t).matched
    assert module.identify_template(t).matched

    module.delete_template(2)
    assert not module.is_slot_used(2)
    module.delete_all()
    assert module.template_count() == 0



def test_live_finger_against_a_pc_template_broken_slots_and_the_duplicate(sim, module):
    module.enroll(1)
    t = module.get_template(1)
    assert module.verify_finger_with_template(t).matched
    assert sim.control("finger 2") == "ok"
    assert not module.verify_finger_with_template(t).matched

    with pytest.raises(quorvane.ModuleError):
        module.broken_slots()  # none damaged
    assert sim.control("store 9 2") == "ok"
    assert sim.control("break 9") == "ok"
    b = module.broken_slots()
    assert (b.count, b.first) == (1, 9)

    # Finger 1 is already in slot 1: the duplicate names it.
    assert sim.control("finger 1") == "ok"
    with pytest.raises(quorvane.ModuleError) as e:
        module.enroll(5)
    assert e.value.slot == 1

@pytest.mark.parametrize(
    "call, error, code, text",
    [
        (lambda m: m.verify(7), quorvane.ModuleError, 18, "Template is empty"),
        (lambda m: m.get_template(7), quorvane.ModuleError, 18, None),
        (lambda m: m.verify(0), quorvane.BadInputError, 0, "Please input correct user id(1~3000)"),
        (lambda m: m.delete_template(3001), quorvane.BadInputError, 0, "Please input correct user id(1~3000)"),
        (lambda m: m.put_template(7, b"x"), quorvane.BadInputError, 0, None),
        (lambda m: m.set_param(quorvane.Param.SECURITY_LEVEL, 99), quorvane.BadInputError, 0, None),
        (lambda m: m.set_serial_number("x" * 40), quorvane.BadInputError, 0, None),
    ],
    ids=["verify empty", "get empty", "slot 0", "slot past capacity", "template size", "param range", "sn length"],
)
def test_errors(module, call, error, code, text):
    module.enroll(1)
    module.get_template(1)  # the template size is known from here on
    with pytest.raises(error) as e:
        call(module)
    assert isinstance(e.value, quorvane.Error)
    assert e.value.code == code
    if text is not None:
        assert e.value.text == text
    if error is quorvane.BadInputError:
        assert isinstance(e.value, ValueError)
    module.test()  # still fine


def test_a_refusal_carries_the_modules_code(sim, module):
    # The module refuses the connection test (command 1) with result 4.
    assert sim.control("fault result 1 4 1") == "ok"
    with pytest.raises(quorvane.ModuleError) as e:
        module.test()
    assert e.value.code == 4 and e.value.text
    module.test()


def test_images(sim, module):
    image = module.capture_image()
    w, h = image.width, image.height
    assert (w, h) == tuple(int(v) for v in sim.status("image").split("x"))
    assert len(image.pixels) == w * h

    view = memoryview(image)
    assert view.obj is image and view.readonly
    assert (view.format, view.ndim, view.shape, view.strides) == ("B", 2, (h, w), (w, 1))
    assert view.tobytes() == image.pixels
    assert image.to_pgm() == b"P5\n%d %d\n255\n" % (w, h) + image.pixels

    with pytest.raises(quorvane.ModuleError):
        module.identify_image(image)  # nothing enrolled yet
    module.enroll_from_images(5, [image, quorvane.Image(w, h, image.pixels), quorvane.Image(w, h, view)])
    assert module.verify_image(5, image).matched
    assert module.identify_image(image).slot == 5

    # A quarter image comes enlarged to the full size: rows in equal pairs.
    def rows_pair_up(im):
        rows = [im.pixels[y * im.width : (y + 1) * im.width] for y in range(im.height)]
        return all(rows[y] == rows[y + 1] for y in range(0, im.height, 2))

    small = module.capture_image(quorvane.ImageKind.QUARTER)
    assert (small.width, small.height) == (w, h)
    assert rows_pair_up(small) and not rows_pair_up(image)


@pytest.mark.parametrize("width, height, size", [(0, 10, 0), (4, 4, 15), (4, 4, 17)])
def test_image_needs_width_times_height_pixels(width, height, size):
    with pytest.raises(ValueError):
        quorvane.Image(width, height, bytes(size))


def test_settings_and_maintenance(sim, module):
    module.set_param(quorvane.Param.SECURITY_LEVEL, 4)
    assert module.get_param(quorvane.Param.SECURITY_LEVEL) == 4 == int(sim.status("security"))

    module.set_serial_number("LINE-7")
    assert module.serial_number() == "LINE-7"

    when = datetime.datetime(2031, 2, 3, 4, 5, 6)
    module.set_clock(when)
    assert abs(module.clock() - when) < datetime.timedelta(seconds=3)

    assert module.finger_present() in (True, False)
    module.calibrate_sensor()
    assert sim.status("calibrations") == "1"
    module.enter_standby()
    assert sim.status("standby") == "1"


def test_firmware_upgrade_reports_progress(sim, module):
    firmware = bytes(range(256)) * 40
    seen = []
    module.upgrade_firmware(firmware, progress=lambda done, total: seen.append((done, total)))
    assert sim.status("firmware_bytes") == str(len(firmware))
    assert seen and seen[-1][0] == seen[-1][1] > 0
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_backup_restore_diff(sim, module, tmp_path):
    for slot, finger in [(3, 1), (9, 2)]:
        assert sim.control(f"store {slot} {finger}") == "ok"
    seen = []
    result = module.backup(tmp_path / "lib", progress=lambda d, t: seen.append(t))
    assert result.count == 2 and not result.skipped and seen
    assert result.slots == [3, 9]
    assert os.path.samefile(result.folder, tmp_path / "lib")
    assert module.diff(str(tmp_path / "lib")) == []

    module.delete_template(9)
    assert [(d.slot, d.where) for d in module.diff(tmp_path / "lib")] == [(9, "folder")]
    compared = module.compare(tmp_path / "lib")
    assert compared.same == 1
    assert [(d.slot, d.where, d.file) for d in compared.differences] == [(9, "folder", "0009.fpt")]
    # Slot 3 is still taken: the restore stops there and says what it did.
    with pytest.raises(quorvane.ModuleError) as e:
        module.restore(tmp_path / "lib")
    assert e.value.text.startswith("Stopped at 0003.fpt")
    assert e.value.result.count == 0 and e.value.result.stopped_at == 3

    module.delete_all()
    result = module.restore(tmp_path / "lib", verify=True)
    assert result.count == 2 and not result.mismatched
    assert result.slots == [3, 9] and result.verified == 2
    assert module.enrolled_slots() == [3, 9]

    with pytest.raises(quorvane.FileError) as e:
        module.restore(tmp_path / "nothing-here")
    assert isinstance(e.value, OSError) and e.value.text


def test_cancel_from_another_thread_ends_a_finger_wait(make_sim):
    # The finger would come, late: a wait that kept the GIL ends in a failure, not a hang.
    sim = make_sim("--place-delay", "5000")
    with quorvane.Module.open(sim.pty) as m:
        placed = threading.Event()
        timer = threading.Timer(0.3, m.cancel)
        timer.start()
        with pytest.raises(quorvane.Cancelled):
            m.enroll(1, callback=lambda step, *_: placed.set())
        timer.join()
        assert placed.is_set()
        # The next operation starts uncancelled.
        m.test()
        assert not m.is_slot_used(1)


@pytest.mark.parametrize("operation", ["enroll", "firmware"])
def test_a_callbacks_exception_ends_the_operation_and_is_raised(module, operation):
    class Stop(Exception):
        pass

    calls = []

    def callback(*args):
        calls.append(args)
        raise Stop()

    with pytest.raises(Stop):
        if operation == "enroll":
            module.enroll(2, callback=callback)
        else:
            module.upgrade_firmware(bytes(64 * 1024), progress=callback)
    assert len(calls) == 1
    assert not module.is_slot_used(2)
    module.test()


def test_two_modules_from_two_threads(make_sim):
    sims = [make_sim("--finger", str(n)) for n in (1, 2)]
    errors = []

    def work(sim):
        try:
            with quorvane.Module.open(sim.pty) as m:
                m.set_param(quorvane.Param.DUPLICATION_CHECK, 0)
                for slot in range(1, 4):
                    m.enroll(slot)
                    t = m.get_template(slot)
                    m.put_template(slot + 100, t)
                    assert m.verify(slot + 100).matched
                assert m.enrolled_slots() == [1, 2, 3, 101, 102, 103]
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in sims]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_a_finger_wait_lets_other_threads_run(make_sim):
    slow, quick = make_sim("--manual"), make_sim()
    # Should the wait keep the GIL, this thread could not even press the
    # finger: a process of its own does, late, and the test fails, not hangs.
    rescue = subprocess.Popen(["sh", "-c", f'sleep 30; exec "{SIM}" ctl --ctl "{slow.ctl}" auto on'])
    try:
        with quorvane.Module.open(slow.pty) as a, quorvane.Module.open(quick.pty) as b:
            outcome = []
            asked = threading.Event()

            def wait_for_finger():
                try:
                    a.enroll(1, presses=1, callback=lambda step, *_: asked.set())
                    outcome.append("enrolled")
                except BaseException as e:  # noqa: B902 - reported below
                    outcome.append(e)

            t = threading.Thread(target=wait_for_finger)
            t.start()
            assert asked.wait(10)
            b.enroll(7)
            assert b.verify(7).matched
            still_waiting = t.is_alive()
            assert slow.control("auto on") == "ok"
            t.join(30)
            assert still_waiting
            assert outcome == ["enrolled"]
    finally:
        rescue.kill()
        rescue.wait()


def test_one_module_shared_by_two_threads_takes_turns(module):
    module.enroll(1)
    errors = []

    def work():
        try:
            for _ in range(30):
                assert module.template_count() == 1
                assert len(module.get_template(1)) > 0
        except BaseException as e:  # noqa: B902
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
