"""The tools' files and words from Python: what comes back, and which
exception a refused file raises."""

import datetime
import os

import pytest

import quorvane


def test_templates_and_images_round_trip(tmp_path):
    path = quorvane.template_file_name(str(tmp_path / "t"))
    assert path.endswith("t.fpt")
    quorvane.write_template_file(path, bytearray(b"\x01\x02\x03"))
    assert quorvane.read_template_file(path) == b"\x01\x02\x03"
    assert os.stat(path).st_mode & 0o777 == 0o600

    image = quorvane.Image(3, 2, bytes(range(6)))
    quorvane.write_image_file(tmp_path / "i.bmp", image)
    back = quorvane.read_image_file(tmp_path / "i.bmp")
    assert (back.width, back.height, back.pixels) == (3, 2, bytes(range(6)))

    (tmp_path / "r.raw").write_bytes(bytes(200 * 300))
    raw = quorvane.read_raw_image_file(tmp_path / "r.raw", 200, 300)
    assert (raw.width, raw.height) == (quorvane.limits().raw_image_width, quorvane.limits().raw_image_height)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda d: quorvane.read_template_file(d / "none.fpt"), quorvane.FileError,
         "Error opening template file!\nNo such file or directory"),
        (lambda d: quorvane.read_template_file(d / "empty.fpt"), quorvane.BadInputError, "Template file is empty!"),
        (lambda d: quorvane.read_raw_image_file(d / "empty.fpt", 2, 2), quorvane.BadInputError,
         "Image size is not correct. Reset the image size."),
        (lambda d: quorvane.read_firmware_file(d / "none.bin"), quorvane.FileError,
         "Error opening firmware file!\nNo such file or directory"),
        (lambda d: quorvane.file_size(d), quorvane.FileError, None),
    ],
)
def test_a_refused_file_raises_with_the_tools_words(tmp_path, call, error, text):
    (tmp_path / "empty.fpt").write_bytes(b"")
    with pytest.raises(error) as info:
        call(tmp_path)
    if text is not None:
        assert info.value.text == text


def test_backup_folders_and_host_keys(tmp_path):
    folder = tmp_path / "a" / "lib"
    quorvane.make_backup_folder(folder)
    assert quorvane.is_folder(folder)
    assert quorvane.read_backup_manifest(folder) is None
    assert quorvane.backup_template_files(folder) == []
    (folder / quorvane.MANIFEST_FILE_NAME).write_text("{")
    with pytest.raises(quorvane.FileError):
        quorvane.read_backup_manifest(folder)

    key = str(tmp_path / "host-key")
    assert quorvane.make_host_key_file(key) == key
    with pytest.raises(quorvane.FileError):
        quorvane.make_host_key_file(key)
    quorvane.make_host_key_file(key, replace=True)


def test_a_backup_describes_itself(sim, tmp_path):
    sim.control("store 5 1")
    with quorvane.Module.open(sim.pty, device_id=1) as m:
        m.backup(tmp_path / "lib")
    manifest = quorvane.read_backup_manifest(tmp_path / "lib")
    assert [(f.slot, f.file) for f in manifest.files] == [(5, "0005.fpt")]
    assert manifest.capacity == 3000
    assert len(manifest.files[0].sha256) == 64
    assert quorvane.backup_template_files(tmp_path / "lib") == [str(tmp_path / "lib" / "0005.fpt")]


def test_the_lines_the_tools_print():
    assert quorvane.Result.DUPLICATED_ID == 0x18
    assert quorvane.Result(0x10) is quorvane.Result.VERIFY_NG
    assert quorvane.text(quorvane.Text.WAIT_CANCELED) == "Operation Canceled"
    assert quorvane.result_text(quorvane.Result.SUCCESS) == "Succcess"
    assert quorvane.count_text(4) == "Result : Success\r\nEnroll Count = 4"
    assert quorvane.user_id_range_text(500) == "Please input correct user id(1~500)"
    assert quorvane.match_text(3, 1, 42) == "Result : Success\r\nTemplate No : 3, Learn Result : 1\r\nMatch Time : 42ms"
    assert quorvane.clock_text(datetime.datetime(2026, 3, 4, 5, 6, 7)) == "2026-03-04 05:06:07"
    assert quorvane.backup_count_text(3, 250) == "Uploaded Template Count : 3\r\nTotal Time : 250ms"
    assert quorvane.enrolled_list_text([3, 40]) == "Result : Success\r\nEnroll Count = 2\r\nID = \r\n3\r\n40\r\n"
    assert quorvane.serial_number_bytes("\u00e4" * 8) == ("\u00e4" * 8).encode()
    assert quorvane.serial_number_text(b"A\xff") == "A\ufffd"
    for too_long in ("x" * 17, "\u00e4" * 8 + "x"):
        with pytest.raises(quorvane.BadInputError):
            quorvane.serial_number_bytes(too_long)
    assert isinstance(quorvane.local_clock(), datetime.datetime)
