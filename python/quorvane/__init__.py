"""Drive a fingerprint module over a serial line or its USB drive.

    import quorvane
    with quorvane.Module.open("/dev/ttyUSB0") as m:
        m.enroll(12, presses=3)
        print(m.verify(12).matched)
"""

from ._errors import BadInputError, Cancelled, Error, FileError, LinkError, ModuleError
from ._quorvane import (
    BrokenSlots,
    BulkResult,
    DiffEntry,
    EnrollStep,
    Image,
    ImageKind,
    MatchResult,
    Module,
    Param,
    Skipped,
    version,
)

__version__ = version()

__all__ = [
    "BadInputError",
    "BrokenSlots",
    "BulkResult",
    "Cancelled",
    "DiffEntry",
    "EnrollStep",
    "Error",
    "FileError",
    "Image",
    "ImageKind",
    "LinkError",
    "MatchResult",
    "Module",
    "ModuleError",
    "Param",
    "Skipped",
    "version",
]

# The tools' files and words.
import enum as _enum

from ._quorvane import (
    ENROLL_IMAGE_MAX_PIXELS,
    FIRMWARE_FILE_MAX_BYTES,
    IMAGE_MAX_PIXELS,
    MANIFEST_FILE_NAME,
    RAW_IMAGE_HEIGHT,
    RAW_IMAGE_WIDTH,
    TEMPLATE_FILE_MAX_BYTES,
    BackupFile,
    BackupManifest,
    Text,
    backup_template_files,
    broken_text,
    clock_text,
    count_text,
    duplicate_text,
    empty_id_text,
    enrolled_list_text,
    enrolled_text,
    file_size,
    finger_text,
    is_folder,
    key_exchange_failed_text,
    local_clock,
    make_backup_folder,
    make_host_key_file,
    match_text,
    no_match_text,
    read_backup_manifest,
    read_bmp_file,
    read_firmware_file,
    read_image_file,
    read_raw_image_file,
    read_template_file,
    result_text,
    serial_number_bytes,
    serial_number_text,
    serial_number_too_long_text,
    skipped_text,
    status_text,
    template_file_name,
    text,
    write_image_file,
    write_template_file,
)
from ._quorvane import _RESULT_CODES

# The module's result codes (Error.code), as the C++ API's quorvane::result.
Result = _enum.IntEnum("Result", dict(_RESULT_CODES), module=__name__)

__all__ += [
    "backup_template_files",
    "BackupFile",
    "BackupManifest",
    "broken_text",
    "clock_text",
    "count_text",
    "duplicate_text",
    "empty_id_text",
    "ENROLL_IMAGE_MAX_PIXELS",
    "enrolled_list_text",
    "enrolled_text",
    "file_size",
    "finger_text",
    "FIRMWARE_FILE_MAX_BYTES",
    "IMAGE_MAX_PIXELS",
    "is_folder",
    "key_exchange_failed_text",
    "local_clock",
    "make_backup_folder",
    "make_host_key_file",
    "MANIFEST_FILE_NAME",
    "match_text",
    "no_match_text",
    "RAW_IMAGE_HEIGHT",
    "RAW_IMAGE_WIDTH",
    "read_backup_manifest",
    "read_bmp_file",
    "read_firmware_file",
    "read_image_file",
    "read_raw_image_file",
    "read_template_file",
    "Result",
    "result_text",
    "serial_number_bytes",
    "serial_number_text",
    "serial_number_too_long_text",
    "skipped_text",
    "status_text",
    "TEMPLATE_FILE_MAX_BYTES",
    "template_file_name",
    "Text",
    "text",
    "write_image_file",
    "write_template_file",
]
