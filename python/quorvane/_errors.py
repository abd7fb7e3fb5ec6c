"""The exceptions quorvane raises; the extension raises these very classes."""


class Error(Exception):
    """Anything an operation on a module could not do.

    ``code`` is the module's result code for a refusal, 2 for a link failure
    and 0 otherwise; ``text`` is what the dialog shows for the same outcome.
    A backup, restore or diff that did not finish whole also tells what it
    did and what it passed over in ``result`` (a BulkResult; else None). A
    store refused as a duplicate names the slot holding the finger in
    ``slot`` (else 0). A failed Module.open says how far it got in
    ``stage`` (an OpenStage; else None) and, for the key exchange, why in
    ``reason``.
    """

    result = None
    slot = 0
    stage = None
    reason = ""

    def __init__(self, code: int = 0, text: str = "") -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return self.text


class ModuleError(Error):
    """The module answered and refused."""


class LinkError(Error):
    """No answer, a bad checksum, a short packet, or a port that would not open."""


class Cancelled(Error):
    """Module.cancel() ended the operation (Ctrl-C raises KeyboardInterrupt)."""


class BadInputError(Error, ValueError):
    """Refused before anything was sent: a slot out of range, a wrong template size ..."""


class FileError(Error, OSError):
    """A backup file or folder could not be read or written."""


class WaitTimeout(Error, TimeoutError):
    """A finger wait given timeout= ended without a finger; the module is left as cancel() leaves it."""


for _cls in (Error, ModuleError, LinkError, Cancelled, BadInputError, FileError, WaitTimeout):
    _cls.__module__ = "quorvane"
del _cls
