"""Drive a fingerprint module over a serial line or its USB drive.

Errors: every operation either does what it says or raises a quorvane.Error:

- ModuleError: the module answered and refused (code: its result code).
- LinkError: no answer, a bad checksum, a short packet, a port that would
  not open (code 2).
- Cancelled: Module.cancel() from another thread ended the operation.
- BadInputError (also a ValueError): refused before anything was sent.
- FileError (also an OSError, with errno and filename): a backup file or
  folder could not be read or written.
- BulkError: a backup, restore, diff or compare that did not finish whole;
  also the error of its kind above, with what it did in result.

str(error) says what happened in the caller's terms ("slot 0 is outside
1..3000", "the module on /dev/ttyUSB0 stopped answering"); error.text keeps
the words the dialog shows for the same outcome.

Ctrl-C during a finger wait or a bulk transfer stops it the way cancel()
does, and raises KeyboardInterrupt. An exception raised by a callback also
stops the operation and is raised again from the call. Operations on a
closed Module raise ValueError, and so does an operation (or close) that a
Module's own callback starts on that Module while the operation runs.

Waiting on the link releases the GIL: two Modules can be driven from two
threads at once; two threads sharing one Module take turns.
"""

import datetime
import enum
import os
from typing import Callable, List, Optional, Sequence, Tuple, Type, Union
from types import TracebackType

from typing_extensions import Buffer as _Buffer  # only for type checkers

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ProgressCallback = Callable[[int, int], object]
"""Called with (done, total) on the thread running the operation."""

class Error(Exception):
    code: int
    text: str
    message: str
    """What happened in the caller's terms; also str(error)."""
    result: Optional[BulkResult]
    """What a backup, restore or diff that did not finish whole did; else None."""
    slot: int
    """A store refused as a duplicate: the slot already holding the finger; else 0."""
    stage: Optional[OpenStage]
    """A failed Module.open: how far it got; else None."""
    reason: str
    """A failed key exchange: why, in the exchange's words (may be empty); a failed
    connection test: what it looks like and what to try."""
    def __init__(self, code: int = ..., text: str = ..., message: str = ...) -> None: ...

class ModuleError(Error): ...
class LinkError(Error): ...
class Cancelled(Error): ...
class BadInputError(Error, ValueError): ...

class FileError(Error, OSError):
    """errno: the system's error number (None for a file read but refused); filename: the file or folder."""

    def __init__(
        self, code: int = ..., text: str = ..., message: str = ..., errno: int = ..., filename: Optional[str] = ...
    ) -> None: ...

class BulkError(Error):
    """result (a BulkResult) says what it did; each raised one is also a ModuleError, LinkError, ..."""

class WaitTimeout(Error, TimeoutError):
    """A finger wait given timeout= ended without a finger."""

class CancelToken:
    """Cancels the finger waits it is given to (cancel=) from any thread, also one
    that has not started yet; unlike Module.cancel(), which reaches only the
    operation running at the time."""
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

class Param(enum.Enum):
    DEVICE_ID: int
    SECURITY_LEVEL: int
    DUPLICATION_CHECK: int
    BAUDRATE: int
    """1..8: 9600 ... 921600"""
    AUTO_LEARN: int

class ImageKind(enum.Enum):
    FULL: int
    QUARTER: int

class EnrollStep(enum.Enum):
    PLACE_FINGER: int
    LIFT_FINGER: int
    TRY_AGAIN: int
    """bad quality, a rolled finger or the other side pressed: same press again"""
    EXTRA_PRESS: int

EnrollCallback = Callable[[EnrollStep, int, int, str], object]
"""Called with (step, press, presses, text); text is what the dialog shows."""

class Image:
    """8-bit grey pixels, row by row.

    Also a read-only buffer of shape (height, width) and format "B", so
    numpy.asarray(image) or memoryview(image) see the pixels without a copy.
    """

    def __init__(self, width: int, height: int, pixels: _Buffer) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def pixels(self) -> bytes: ...
    def to_pgm(self) -> bytes:
        """The image as a binary PGM file."""
    def __buffer__(self, flags: int) -> memoryview: ...

class MatchResult:
    """A finger that does not match is an outcome, not an error; true when it matched."""

    @property
    def matched(self) -> bool: ...
    @property
    def slot(self) -> int:
        """The slot matched (identify) or asked for (verify)."""
    @property
    def learn(self) -> int: ...
    @property
    def time_ms(self) -> int: ...
    def __bool__(self) -> bool: ...

class Skipped:
    @property
    def slot(self) -> int: ...
    @property
    def file(self) -> str: ...
    @property
    def reason(self) -> str: ...

class BrokenSlots:
    """Templates the module finds damaged."""
    @property
    def count(self) -> int: ...
    @property
    def first(self) -> int:
        """The first damaged slot."""

class BulkResult:
    @property
    def count(self) -> int:
        """Templates saved or restored."""
    @property
    def folder(self) -> str: ...
    @property
    def skipped(self) -> List[Skipped]: ...
    @property
    def mismatched(self) -> List[Skipped]:
        """restore(verify=True): slots that read back otherwise."""
    @property
    def slots(self) -> List[int]:
        """backup: the slots read; restore: the slots stored."""
    @property
    def stopped_at(self) -> int:
        """The slot whose failure ended the run early; 0 when none did."""
    @property
    def verified(self) -> int:
        """restore(verify=True): templates read back the same."""
    @property
    def same(self) -> int:
        """compare(): slots alike in the module and the backup."""
    @property
    def differences(self) -> List[DiffEntry]:
        """compare(): the slots that differ."""
    @property
    def removed(self) -> List[int]:
        """restore(replace=True), mirror(): the slots deleted because the source lacks them."""

class DiffEntry:
    @property
    def slot(self) -> int: ...
    @property
    def where(self) -> str:
        """"module" (only on the module), "folder" (only in the backup) or "different"."""
    @property
    def file(self) -> str:
        """The backup's file for the slot; "" for a slot only on the module."""

class OpenStage(enum.Enum):
    PORT: int
    """the port would not open, or no USB drive answered"""
    CONNECTION_TEST: int
    KEY_EXCHANGE: int
    CAPACITY: int
    """the module has fewer template slots than the capacity asked for"""

class ProgressKind(enum.Enum):
    IMAGE_TO_MODULE: int
    IMAGE_FROM_MODULE: int
    FIRMWARE: int
    BACKUP: int
    RESTORE: int

class Progress:
    """Where a transfer stands, with what a progress bar needs."""

    @property
    def kind(self) -> ProgressKind: ...
    @property
    def what(self) -> str:
        """"Uploading image", "Downloading firmware", "Backing up templates", ..."""
    @property
    def percent(self) -> int:
        """The share done as the link counts it; backup and restore: of the slots."""
    @property
    def done(self) -> int:
        """Payload bytes moved."""
    @property
    def total(self) -> int: ...
    @property
    def items(self) -> int:
        """Backup and restore: slots done of items_total."""
    @property
    def items_total(self) -> int: ...
    @property
    def wire_done(self) -> int:
        """Bytes that crossed the line, framing and answers included."""
    @property
    def wire_left(self) -> int:
        """The same still to come (an estimate where the module decides)."""
    @property
    def baud(self) -> int:
        """The line's rate; 0 on a USB drive."""
    def figures(self, done_at_first: int, seconds: float) -> Tuple[int, float, float]:
        """(percent of the line's bytes, payload bytes a second, seconds left at the baud rate);
        rate and time left are -1 when they cannot be known. seconds: since the transfer's
        first report, when done_at_first bytes had moved."""

ProgressObserver = Callable[[Progress], object]
MessageCallback = Callable[[str, str], object]
"""Called with (text, caption) on the thread running the operation."""

def format_rate(bytes_per_second: float) -> str:
    """"812 B/s", "11.5 kB/s", "1.2 MB/s"."""

def format_duration(seconds: float) -> str:
    """"0:07", "12:34", "1:02:03"; seconds rounded up."""

class MatchAttempt:
    """The last comparison an operation ran, also one that failed."""

    @property
    def compared(self) -> bool: ...
    @property
    def result(self) -> int:
        """0: matched; else the module's verdict or refusal."""
    @property
    def slot(self) -> int: ...
    @property
    def learn(self) -> int: ...
    @property
    def time_ms(self) -> int: ...

class PortKind(enum.Enum):
    DEVICE: int
    BY_ID: int
    SIMULATOR: int

class SerialPort:
    @property
    def path(self) -> str:
        """What Module.open takes."""
    @property
    def label(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> PortKind: ...
    @property
    def simulator_pid(self) -> int: ...
    @property
    def present(self) -> bool:
        """False: a name that may be typed, nothing behind it now (Windows)."""

class DriveKind(enum.Enum):
    REMOVABLE: int
    CD_ROM: int
    VIRTUAL: int

class UsbDrive:
    @property
    def path(self) -> str:
        """What Module.open_usb takes for a virtual drive."""
    @property
    def kind(self) -> DriveKind: ...
    @property
    def simulator_pid(self) -> int: ...

class ScanResult:
    """True when a module answered."""

    @property
    def found(self) -> bool: ...
    @property
    def port_opened(self) -> bool: ...
    @property
    def baud(self) -> int: ...
    @property
    def device_id(self) -> Optional[int]:
        """None when the module did not tell it."""
    def __bool__(self) -> bool: ...

def list_serial_ports() -> List[SerialPort]:
    """The ports present first, then the running simulators'."""

def list_usb_drives() -> List[UsbDrive]:
    """Drives that could hold a module, then the simulators' virtual drives."""

def scan_port(
    port: str, *, device_id: int = 0, on_try: Optional[Callable[[int], bool]] = None
) -> ScanResult:
    """Tries each baud rate, 115200 first, until a module answers; a port that does not
    open ends it at once. on_try(baud) is told each rate first; false ends the scan, and
    an exception it raises ends it and is raised again."""

class ParamInfo:
    @property
    def param(self) -> Param: ...
    @property
    def name(self) -> str:
        """As the command line spells it: "device-id", "security-level", ..."""
    @property
    def min(self) -> int: ...
    @property
    def max(self) -> int: ...
    @property
    def refusal(self) -> str:
        """What set_param says of a value outside min .. max."""

class Limits:
    @property
    def template_bytes(self) -> int: ...
    @property
    def image_pixels(self) -> int: ...
    @property
    def serial_number_bytes(self) -> int: ...
    @property
    def firmware_bytes(self) -> int: ...
    @property
    def enroll_images(self) -> int: ...
    @property
    def enroll_image_pixels(self) -> int: ...
    @property
    def raw_image_width(self) -> int: ...
    @property
    def raw_image_height(self) -> int: ...

def baud_rates() -> List[int]:
    """9600 ... 921600; Param.BAUDRATE's value n is baud_rates()[n - 1]."""

def params() -> List[ParamInfo]:
    """Every parameter, in the module's numbering."""

def limits() -> Limits: ...

def request_stop() -> None:
    """Every Module of the process gives up its wait on the link at once; stays raised."""

def stop_requested() -> bool: ...

def clear_stop_request() -> None: ...

class Module:
    """One connection to one module; closed by close() or by leaving a with block."""

    @staticmethod
    def open(
        port: str,
        baud: int = 115200,
        *,
        device_id: int = 0,
        secure: bool = False,
        capacity: int = 0,
        messages: Optional[MessageCallback] = None,
    ) -> Module:
        """Opens a serial port (/dev/ttyUSB0, COM3, a simulator's pty) and tests the connection.

        secure runs the key exchange; the open fails when it does not succeed.
        capacity 0 takes the module's own template slots; 500 or 3000 is refused
        (Error with stage CAPACITY) when the module has fewer.
        messages is told what the link has to say as it happens (text, caption).
        """
    @staticmethod
    def open_usb(
        drive: str = "",
        *,
        device_id: int = 0,
        secure: bool = False,
        capacity: int = 0,
        messages: Optional[MessageCallback] = None,
    ) -> Module:
        """The module's USB drive: "" for the first that answers, a drive's name, or a
        virtual drive ("tcp:127.0.0.1:PORT" or a socket path)."""
    def __enter__(self) -> Module: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
    def close(self) -> None: ...
    def cancel(self) -> None:
        """Ends the operation running now with Cancelled; call it from another thread.

        With none running it does nothing. For a call that may not have started
        yet, pass it a CancelToken (cancel=)."""
    @property
    def is_open(self) -> bool: ...
    @property
    def is_secure(self) -> bool: ...
    @property
    def port(self) -> str: ...
    @property
    def baud(self) -> int: ...
    @property
    def device_id(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    def test(self) -> None: ...
    def set_progress_observer(self, callback: Optional[ProgressObserver]) -> None:
        """Every transfer as it goes: images, firmware, the slots of a backup or restore."""
    def set_finger_wait_callback(self, callback: Optional[Callable[[bool], object]]) -> None:
        """Called with True when a finger wait starts, False once the finger is captured."""
    def set_led(self, on: bool) -> None:
        """The module's LED; may be called from the finger-wait callback."""
    @property
    def last_match(self) -> MatchAttempt: ...
    @property
    def enroll_wait_failed(self) -> bool:
        """The last enroll failed in a finger wait, not in the module's processing."""
    # Fingers.
    # The finger waits take timeout= (seconds; None: no limit; WaitTimeout past it,
    # for each press and lift of an enrollment) and cancel= (a CancelToken).
    def enroll(
        self,
        slot: int,
        presses: int = 3,
        callback: Optional[EnrollCallback] = None,
        *,
        timeout: Optional[float] = None,
        cancel: Optional[CancelToken] = None,
    ) -> None: ...
    def enroll_from_images(self, slot: int, images: Sequence[Image]) -> None: ...
    def verify(
        self, slot: int, *, timeout: Optional[float] = None, cancel: Optional[CancelToken] = None
    ) -> MatchResult: ...
    def identify(
        self,
        first: Optional[int] = None,
        last: Optional[int] = None,
        *,
        timeout: Optional[float] = None,
        cancel: Optional[CancelToken] = None,
    ) -> MatchResult:
        """Searches slots first .. last (1 and the capacity when left out); all slots when both are."""
    def verify_image(self, slot: int, image: Image) -> MatchResult: ...
    def identify_image(self, image: Image) -> MatchResult: ...
    def verify_template(self, slot: int, template: _Buffer) -> MatchResult: ...
    def identify_template(self, template: _Buffer) -> MatchResult: ...
    def verify_finger_with_template(
        self, template: _Buffer, *, timeout: Optional[float] = None, cancel: Optional[CancelToken] = None
    ) -> MatchResult:
        """Waits for a finger and compares it with the template; no slot involved."""
    def finger_present(self) -> bool: ...
    def capture_image(
        self,
        kind: ImageKind = ImageKind.FULL,
        *,
        timeout: Optional[float] = None,
        cancel: Optional[CancelToken] = None,
    ) -> Image:
        """Waits for a finger and uploads its image."""
    # Template store, slots 1 .. capacity.
    def template_count(self) -> int: ...
    def enrolled_slots(self) -> List[int]: ...
    def is_slot_used(self, slot: int) -> bool: ...
    def first_empty_slot(self) -> int: ...
    def broken_slots(self) -> BrokenSlots:
        """Raises ModuleError when none is damaged."""
    def get_template(self, slot: int) -> bytes: ...
    def put_template(self, slot: int, template: _Buffer) -> None:
        """Raises BadInputError for a template of another size than the module's (learnt
        from its store; into an empty store the module refuses it: ModuleError 23)."""
    def delete_template(self, slot: int) -> None: ...
    def delete_all(self) -> None: ...
    # Maintenance.
    def get_param(self, param: Param) -> int: ...
    def set_param(self, param: Param, value: int) -> None: ...
    def serial_number(self) -> str: ...
    def set_serial_number(self, serial_number: str) -> None:
        """At most 16 bytes."""
    def clock(self) -> datetime.datetime: ...
    def set_clock(self, when: datetime.datetime) -> None: ...
    def enter_standby(self) -> None: ...
    def calibrate_sensor(self) -> None: ...
    def upgrade_firmware(self, image: _Buffer, progress: Optional[ProgressCallback] = None) -> None: ...
    # Backups: a folder of NNNN.fpt files and a checked manifest, as quorvane-cli's.
    def backup(self, folder: _Path, progress: Optional[ProgressCallback] = None) -> BulkResult: ...
    def restore(
        self,
        folder: _Path,
        verify: bool = False,
        force: bool = False,
        progress: Optional[ProgressCallback] = None,
        replace: bool = False,
    ) -> BulkResult:
        """Each file into its slot, the duplication check off meanwhile and back as it was
        on every way out. Only into empty slots, unless replace: then the module ends
        holding exactly the backup (others deleted, differing ones rewritten, all read back)."""
    def mirror(self, source: "Module", progress: Optional[ProgressCallback] = None) -> BulkResult:
        """This module made to hold exactly what source holds, as restore(replace=True)
        from a backup of it; source is only read."""
    def diff(self, folder: _Path) -> List[DiffEntry]: ...
    def compare(self, folder: _Path) -> BulkResult:
        """diff with what is the same too; a slot the module will not give raises ModuleError with the rest in result."""

def version() -> str:
    """The library's version, MAJOR.MINOR.PATCH."""

# The tools' files. Each raises FileError when the file cannot be read or
# written, BadInputError when it was read but cannot be used; the error's
# text is what the dialog shows.

MANIFEST_FILE_NAME: str

def file_size(path: _Path) -> int:
    """The size of a file as the tools would read it; a FIFO, folder or device raises FileError."""
def is_folder(path: _Path) -> bool: ...
def template_file_name(path: str) -> str:
    """path with ".fpt" added unless it holds one already."""
def read_template_file(path: _Path) -> bytes: ...
def write_template_file(path: _Path, data: _Buffer) -> None:
    """Whole or not at all, owner only."""
def read_image_file(path: _Path, max_pixels: int = ...) -> Image:
    """A .bmp of 1, 4, 8 or 24 bits per pixel, as the tools open it."""
def read_bmp_file(path: _Path) -> Image:
    """Any .bmp the reader takes; errors in the reader's own words."""
def read_raw_image_file(path: _Path, width: int, height: int) -> Image:
    """width x height bytes, cut or padded to limits().raw_image_width x raw_image_height."""
def write_image_file(path: _Path, image: Image) -> None:
    """An 8-bit grey BMP, owner only."""
def read_firmware_file(path: _Path) -> bytes: ...
def check_template_file_writable(path: _Path) -> None:
    """Raises Error (File) as write_template_file would, unless it could write path now; leaves nothing there."""
def check_image_file_writable(path: _Path) -> None:
    """Raises Error (File) as write_image_file would, unless it could write path now; leaves nothing there."""

class BackupFile:
    slot: int
    file: str
    size: int
    sha256: str

class BackupManifest:
    tool: str
    date: str
    serial_number: str
    capacity: int
    template_size: int
    files: List[BackupFile]

def read_backup_manifest(folder: _Path) -> Optional[BackupManifest]:
    """None when the folder has no manifest; FileError for one that cannot be used."""
def backup_template_files(folder: _Path) -> List[str]: ...
def make_backup_folder(folder: _Path) -> None:
    """The folder and its missing parents, owner only."""
def make_host_key_file(path: Optional[_Path] = None, replace: bool = False) -> str:
    """A fresh host key pair, owner only; returns the path written."""

# The tools' words.

class Result(enum.IntEnum):
    SUCCESS: int
    COMM_FAIL: int
    USB_OPEN_FAIL: int
    VERIFY_NG: int
    IDENTIFY_NG: int
    TEMPLATE_EMPTY: int
    TEMPLATE_EXISTS: int
    ALL_EMPTY: int
    NO_EMPTY_ID: int
    NO_BROKEN_ID: int
    INVALID_TEMPLATE_DATA: int
    DUPLICATED_ID: int
    BAD_QUALITY: int
    MERGE_FAILED: int
    NOT_AUTHORIZED: int
    MEMORY_ERROR: int
    INVALID_TEMPLATE_NO: int
    INVALID_PARAMETER: int
    INVALID_GEN_COUNT: int
    INVALID_BUFFER_ID: int
    INVALID_MODE: int
    FINGER_NOT_DETECTED: int
    FINGER_ROLLED: int
    PRESS_OTHER_SIDE: int
    TEMPLATE_INFO_LEAK: int
    IMAGE_TOO_LARGE: int

class Text(enum.Enum):
    SUCCESS: int
    TEST_FAILED: int
    SLOT_USED: int
    SLOT_EMPTY: int
    CANCELED: int
    ENROLL_WAIT_FAILED: int
    WAIT_CANCELED: int
    TEMPLATE_WAIT_CANCELED: int
    TEMPLATE_VERIFIED: int
    IMAGE_UPLOADED: int
    IMAGE_SAVED: int
    TEMPLATE_SAVED: int
    PARAM_VALUE_BAD: int
    SN_READ: int
    RTC_SET: int
    RTC_GET: int
    ADJUSTING: int
    ADJUSTED: int
    FILE_ENDED_EARLY: int
    LOAD_IMAGE_CAPTION: int

def text(which: Text) -> str: ...
def result_text(code: int) -> str: ...
def count_text(count: int) -> str: ...
def empty_id_text(slot: int) -> str: ...
def status_text(occupied: bool) -> str: ...
def broken_text(broken: BrokenSlots) -> str: ...
def enrolled_list_text(slots: Sequence[int]) -> str: ...
def enrolled_text(slot: int) -> str: ...
def duplicate_text(duplicate_slot: int) -> str: ...
def match_text(slot: int, learn: int, time_ms: int) -> str: ...
def no_match_text(code: int, time_ms: int) -> str: ...
def finger_text(present: bool) -> str: ...
def clock_text(time: datetime.datetime) -> str: ...
def skipped_text(head: str, skipped: Sequence[Skipped]) -> str: ...
def backup_count_text(saved: int, time_ms: int) -> str: ...
def total_time_text(time_ms: int) -> str: ...
def stopped_at_text(slot: int, code: int) -> str: ...
def saved_to_text(saved: int, folder: str) -> str: ...
def restored_from_text(stored: int, folder: str) -> str: ...
def key_exchange_failed_text(reason: str, separator: str = ...) -> str: ...
def serial_number_too_long_text() -> str: ...
def user_id_range_text(capacity: int) -> str: ...
def serial_number_bytes(sn: str) -> bytes:
    """sn as the module holds it; BadInputError beyond its 16 bytes, however few characters."""
def serial_number_text(data: bytes) -> str: ...
def local_clock() -> datetime.datetime: ...
