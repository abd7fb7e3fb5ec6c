"""What quorvane's errors say, and the Python module under stress: callbacks
that call back, Ctrl-C in a wait on the link, a module lost after open,
daemon threads at exit, objects that were never made."""

import enum
import errno
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quorvane


@pytest.fixture
def module(sim):
    with quorvane.Module.open(sim.pty) as m:
        yield m


def run_child(script, *args, timeout=30):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.mark.parametrize(
    "call, error, message, text",
    [
        (lambda m: m.is_slot_used(0), quorvane.BadInputError, "slot 0 is outside 1..3000",
         "Please input correct user id(1~3000)"),
        (lambda m: m.verify(9), quorvane.ModuleError, "slot 9 holds no template", "Template is empty"),
        (lambda m: m.get_template(9), quorvane.ModuleError,
         "the module refused: This Template is Already Empty (result code 18)", "This Template is Already Empty"),
        (lambda m: m.identify(10, 5), quorvane.BadInputError, "the first slot 10 is after the last 5",
         "Please input correct user id(1~3000)"),
    ],
    ids=["slot range", "empty slot", "refusal", "identify range"],
)
def test_str_says_what_happened_text_keeps_the_dialogs_words(module, call, error, message, text):
    with pytest.raises(error) as e:
        call(module)
    assert (str(e.value), e.value.message, e.value.text) == (message, message, text)


@pytest.mark.parametrize("lose", ["silent", "killed"])
def test_a_module_lost_after_open_is_a_link_error(sim, lose):
    with quorvane.Module.open(sim.pty) as m:
        m.test()
        if lose == "silent":
            assert sim.control("fault silent on") == "ok"
        else:
            sim.proc.kill()
            sim.proc.wait()
        with pytest.raises(quorvane.LinkError) as e:
            m.template_count()
        assert e.value.code == 2
        assert str(e.value) == f"the module on {sim.pty} stopped answering"
        # The port is still ours; the module behind it no longer answers.
        assert m.is_open


def test_a_file_error_is_an_os_error_with_errno_and_filename(module, tmp_path):
    missing = tmp_path / "none.fpt"
    with pytest.raises(quorvane.FileError) as e:
        quorvane.read_template_file(missing)
    assert isinstance(e.value, OSError)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(OSError) as e:
        module.restore(tmp_path / "no-folder")
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(tmp_path / "no-folder"))
    # A file read but refused has no system error behind it.
    bmp = tmp_path / "bad.bmp"
    bmp.write_bytes(b"BM not a picture")
    with pytest.raises(quorvane.FileError) as e:
        quorvane.read_bmp_file(bmp)
    assert (e.value.errno, e.value.filename) == (None, str(bmp))


def test_a_bulk_failure_is_a_bulk_error_of_its_kind(sim, module, tmp_path):
    assert sim.control("store 3 1") == "ok"
    module.backup(tmp_path / "lib")
    # Slot 3 is taken: the restore stops there.
    with pytest.raises(quorvane.BulkError) as e:
        module.restore(tmp_path / "lib")
    assert isinstance(e.value, quorvane.ModuleError)
    assert e.value.result.stopped_at == 3 and e.value.result.count == 0


ENUMS = ["Param", "ImageKind", "EnrollStep", "OpenStage", "ProgressKind", "PortKind", "DriveKind", "Text"]


@pytest.mark.parametrize("name", ENUMS)
def test_enums_are_python_enums(name):
    cls = getattr(quorvane, name)
    assert issubclass(cls, enum.Enum)
    members = list(cls)
    assert members and all(isinstance(v, cls) for v in members)
    assert cls(members[-1].value) is members[-1]
    assert cls.__module__ == "quorvane"


def test_an_enum_is_given_and_taken_as_itself(sim, module):
    assert module.get_param(quorvane.Param.DEVICE_ID) == 1
    with pytest.raises(TypeError):
        module.get_param(0)
    steps = []
    module.enroll(5, presses=1, callback=lambda step, *_: steps.append(step))
    assert steps and all(type(s) is quorvane.EnrollStep for s in steps)
    assert {p.param for p in quorvane.params()} == set(quorvane.Param)


@pytest.mark.parametrize(
    "make",
    [lambda: quorvane.Module.__new__(quorvane.Module), lambda: quorvane.Image.__new__(quorvane.Image)],
    ids=["Module", "Image"],
)
def test_an_object_that_was_never_made_is_refused(make):
    with pytest.raises(TypeError):
        make()


def test_an_image_is_made_by_its_constructor():
    image = quorvane.Image(3, 2, bytes(range(6)))
    assert (image.width, image.height, image.pixels) == (3, 2, bytes(range(6)))
    assert memoryview(image).shape == (2, 3)


# A callback that runs an operation on its own Module would wait for ever
# for the turn the operation holds. Run in a child so a hang shows as one.
CALLS_BACK = """
import sys, quorvane
with quorvane.Module.open(sys.argv[1]) as m:
    def back(*_):
        {}
    try:
        {}
    except ValueError as e:
        print("refused:", e)
    m.test()
    print("still open:", m.is_open)
"""


@pytest.mark.parametrize(
    "inner, outer",
    [
        ("m.template_count()", "m.upgrade_firmware(bytes(4096), progress=back)"),
        ("m.close()", "m.upgrade_firmware(bytes(4096), progress=back)"),
        ("m.template_count()", "m.set_finger_wait_callback(back); m.identify()"),
        ("m.enrolled_slots()", "m.enroll(1, callback=back)"),
    ],
    ids=["progress", "close", "finger wait", "enroll"],
)
def test_a_callback_that_calls_its_own_module_is_refused_at_once(sim, inner, outer):
    assert sim.control("store 9 1") == "ok"
    child = run_child(CALLS_BACK.format(inner, outer), sim.pty)
    assert child.returncode == 0, child.stderr
    assert "refused: a Module's callback cannot" in child.stdout
    assert "still open: True" in child.stdout


# A mirror takes the turns of both its Modules: from a callback of either's
# operation it would wait for ever for the one that callback holds.
MIRRORS_FROM_A_CALLBACK = """
import sys, quorvane
with quorvane.Module.open(sys.argv[1]) as m, quorvane.Module.open(sys.argv[2]) as other:
    def back(*_):
        {}
    try:
        m.upgrade_firmware(bytes(4096), progress=back)
    except ValueError as e:
        print("refused:", e)
    print("still open:", m.is_open)
"""


@pytest.mark.parametrize("inner", ["other.mirror(m)", "m.mirror(other)"], ids=["as source", "as target"])
def test_a_mirror_from_a_callback_of_either_module_is_refused_at_once(make_sim, inner):
    a, b = make_sim(), make_sim()
    child = run_child(MIRRORS_FROM_A_CALLBACK.format(inner), a.pty, b.pty)
    assert child.returncode == 0, child.stderr
    assert "refused: a Module's callback cannot" in child.stdout
    assert "still open: True" in child.stdout


def test_led_from_the_finger_wait_callback_is_allowed(sim, module):
    seen = []

    def wait(waiting):
        module.set_led(waiting)
        seen.append(sim.status("led"))

    assert sim.control("store 4 1") == "ok"
    module.set_finger_wait_callback(wait)
    assert module.identify(1, 10).slot == 4
    assert seen == ["1", "0"]


def test_identify_over_a_range(sim, module):
    for slot, finger in [(4, 1), (40, 1), (50, 2)]:
        assert sim.control(f"store {slot} {finger}") == "ok"
    assert module.identify(10, 45).slot == 40
    assert module.identify(first=1, last=10).slot == 4
    assert not module.identify(45)  # 45 .. the capacity holds only another finger
    with pytest.raises(quorvane.BadInputError):
        module.identify(1, 3001)


def ctrl_c_in_a_slow_answer(script, ptys, slow_sim):
    """Runs script on the ports; once it says "opened", slow_sim answers its
    next packet 8 s late, and Ctrl-C comes 0.3 s after the script says
    "waiting". The process, its output and its errors."""
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *ptys], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "opened"
        assert slow_sim.control("fault delay 8000 1") == "ok"
        p.stdin.write("go\n")
        p.stdin.flush()
        assert p.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=15)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p, out, err


def test_ctrl_c_ends_a_wait_on_the_link(make_sim):
    # The module answers after 8 s, later than the link's own 5 s: only
    # the interrupt can end the wait early.
    sim = make_sim()
    script = """
        import signal, sys, time, quorvane
        signal.signal(signal.SIGINT, signal.default_int_handler)
        m = quorvane.Module.open(sys.argv[1])
        print("opened", flush=True)
        sys.stdin.readline()
        start = time.monotonic()
        try:
            print("waiting", flush=True)
            m.template_count()
        except KeyboardInterrupt:
            print(f"interrupted after {time.monotonic() - start:.1f}", flush=True)
    """
    p, out, err = ctrl_c_in_a_slow_answer(script, [sim.pty], sim)
    assert out.startswith("interrupted after"), (out, err)
    assert float(out.split()[-1]) < 4.5, out


def test_ctrl_c_in_another_modules_wait_run_from_a_callback(make_sim):
    outer, inner = make_sim(), make_sim()
    script = """
        import signal, sys, quorvane
        signal.signal(signal.SIGINT, signal.default_int_handler)
        a, b = quorvane.Module.open(sys.argv[1]), quorvane.Module.open(sys.argv[2])
        print("opened", flush=True)
        sys.stdin.readline()
        def progress(done, total):
            print("waiting", flush=True)
            b.template_count()
        try:
            a.upgrade_firmware(bytes(4096), progress=progress)
        except KeyboardInterrupt:
            a.test()
            b.close()
            print("interrupted", flush=True)
    """
    p, out, err = ctrl_c_in_a_slow_answer(script, [outer.pty, inner.pty], inner)
    assert (out.strip(), p.returncode) == ("interrupted", 0), err


def test_a_daemon_thread_in_a_backup_at_exit(make_sim, tmp_path):
    sim = make_sim("--pace")
    for slot in range(1, 41):
        assert sim.control(f"store {slot} {slot}") == "ok"
    script = """
        import sys, threading, quorvane
        m = quorvane.Module.open(sys.argv[1], 9600)
        started = threading.Event()
        def work():
            m.backup(sys.argv[2], progress=lambda done, total: started.set())
        threading.Thread(target=work, daemon=True).start()
        started.wait(20)
        print("leaving", flush=True)
    """
    # 9600 baud: the simulator paces its answers at the rate asked for.
    with quorvane.Module.open(sim.pty) as m:
        m.set_param(quorvane.Param.BAUDRATE, 1)
    child = run_child(script, sim.pty, str(tmp_path / "lib"))
    assert child.stdout.strip() == "leaving"
    assert child.returncode == 0, child.stderr
    assert "terminate" not in child.stderr
    # The backup was cut short: the folder it made is gone, staging and all.
    assert not (tmp_path / "lib").exists()


def test_a_raising_progress_callback_stops_a_firmware_upgrade(sim, module):
    def stop(done, total):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        module.upgrade_firmware(bytes(range(256)) * 64, progress=stop)
    assert sim.status("firmware_bytes") != str(256 * 64)
    module.test()


def test_finger_present_follows_the_finger(make_sim):
    sim = make_sim("--manual")
    with quorvane.Module.open(sim.pty) as m:
        assert m.finger_present() is False
        assert sim.control("press 2").startswith("ok")
        assert m.finger_present() is True
        assert sim.control("lift") == "ok"
        assert m.finger_present() is False
