"""The exceptions quorvane raises; the extension raises these very classes."""

import os as _os


class Error(Exception):
    """Anything an operation on a module could not do.

    ``str(e)`` (also ``message``) says what happened in the caller's terms
    ("slot 0 is outside 1..3000"). ``code`` is the module's result code for
    a refusal, 2 for a link failure and 0 otherwise; ``text`` is what the
    dialog shows for the same outcome.
    A backup, restore or diff that did not finish whole also tells what it
    did and what it passed over in ``result`` (a BulkResult; else None). A
    store refused as a duplicate names the slot holding the finger in
    ``slot`` (else 0). A failed Module.open says how far it got in
    ``stage`` (an OpenStage; else None) and, for the key exchange, why in
    ``reason``.
    """

    result = None
    message = ""
    slot = 0
    stage = None
    reason = ""

    def __init__(self, code: int = 0, text: str = "", message: str = "") -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text
        self.message = message or text

    def __str__(self) -> str:
        return self.message


class ModuleError(Error):
    """The module answered and refused."""


class LinkError(Error):
    """No answer, a bad checksum, a short packet, or a port that would not open."""


class Cancelled(Error):
    """Module.cancel() ended the operation (Ctrl-C raises KeyboardInterrupt)."""


class BadInputError(Error, ValueError):
    """Refused before anything was sent: a slot out of range, a wrong template size ..."""


class FileError(Error, OSError):
    """A backup file or folder could not be read or written.

    As an OSError: ``errno`` is the system's error number (None when the file
    was read but refused), ``filename`` the file or folder concerned.
    """

    def __init__(self, code: int = 0, text: str = "", message: str = "", errno: int = 0, filename=None) -> None:
        super().__init__(code, text, message)
        self.errno = errno or None
        self.strerror = _os.strerror(errno) if errno else text
        self.filename = filename


class WaitTimeout(Error, TimeoutError):
    """A finger wait given timeout= ended without a finger; the module is left as cancel() leaves it."""


class BulkError(Error):
    """A backup, restore, diff or compare that did not finish whole.

    ``result`` says what it did and what it passed over. Each is also the
    error of its kind: ``except ModuleError`` catches a BulkError the
    module's refusal ended.
    """


class BulkModuleError(BulkError, ModuleError):
    """A bulk operation the module's refusal ended."""


class BulkLinkError(BulkError, LinkError):
    """A bulk operation a link failure ended."""


class BulkCancelled(BulkError, Cancelled):
    """A bulk operation that was cancelled."""


class BulkBadInputError(BulkError, BadInputError):
    """A bulk operation refused on what it was given."""


class BulkFileError(BulkError, FileError):
    """A bulk operation a file or folder ended."""


for _cls in (
    Error,
    ModuleError,
    LinkError,
    Cancelled,
    BadInputError,
    FileError,
    WaitTimeout,
    BulkError,
    BulkModuleError,
    BulkLinkError,
    BulkCancelled,
    BulkBadInputError,
    BulkFileError,
):
    _cls.__module__ = "quorvane"
del _cls
