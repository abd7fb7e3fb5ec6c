"""Whether a save could go ahead, asked before the wait that precedes it."""

import os

import pytest

import quorvane


@pytest.mark.parametrize(
    "check, name, text",
    [
        (quorvane.check_template_file_writable, "gone/t.fpt",
         "Error creating template file!\nNo such file or directory"),
        (quorvane.check_image_file_writable, "gone/i.bmp", "Save Fail!!!\nNo such file or directory"),
        (quorvane.check_image_file_writable, "sub", "Save Fail!!!\nIs a directory"),
    ],
)
def test_a_name_that_cannot_be_written_raises_as_the_write_would(tmp_path, check, name, text):
    (tmp_path / "sub").mkdir()
    with pytest.raises(quorvane.FileError) as e:
        check(tmp_path / name)
    assert e.value.text == text


def test_a_writable_name_is_tried_and_left_empty(tmp_path):
    quorvane.check_template_file_writable(tmp_path / "t.fpt")
    quorvane.check_image_file_writable(str(tmp_path / "i.bmp"))
    assert os.listdir(tmp_path) == []
