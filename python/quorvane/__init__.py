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
