"""Python binding of libQOV_POS_SDK_CORE.so on ctypes.

The library speaks wide texts whose characters each carry one byte. This module hands it
``bytes`` (or ``str``, encoded as UTF-8) byte for byte and turns what it returns back into
bytes, so requests and replies cross unchanged.

    with IpConnection("127.0.0.1", key=b"secret") as terminal:
        reply = terminal.transact("{\\"amount\\":100}", timeout_ms=30000)
"""

from __future__ import annotations

import ctypes
import enum
import os
import threading
import time
from typing import Optional, Union

__all__ = [
    "Library",
    "QovError",
    "NoReply",
    "NoReplyReason",
    "Connection",
    "IpConnection",
    "UsbConnection",
]

Text = Union[str, bytes]

# The SONAME first: the loader finds it on its usual path, and no other major version can
# answer; then the link name, which a -dev package or `cmake --install` provides.
LIBRARY_NAME = "libQOV_POS_SDK_CORE.so.1"
LINK_NAME = "libQOV_POS_SDK_CORE.so"
PATH_VARIABLE = "QOV_POS_SDK_LIBRARY"
# Which family the running system belongs to, and so what its package of the library is named.
OS_RELEASE = "/etc/os-release"
_RPM_FAMILIES = {"fedora", "rhel", "centos", "suse", "opensuse", "sles", "sled"}
_DEBIAN_FAMILIES = {"debian", "ubuntu"}


class QovError(Exception):
    """A failure the library reported: its code and message."""

    def __init__(self, code: int, message: str):
        super().__init__(f"{message} (code {code})" if message else f"code {code}")
        self.code = code
        self.message = message


class NoReplyReason(enum.Enum):
    """Why a wait ended without a reply and without a failure."""

    TIMEOUT = "timeout"
    CANCELLED = "cancelled"
    NOT_A_REPLY = "not-a-reply"


class NoReply(QovError):
    """The wait ended without a reply and without a failure (code 0); ``reason`` says why:
    the time-out passed, this binding's ``cancel()`` ended it, or the terminal's answer had a
    form the library recognises neither as a reply nor as a failure."""

    def __init__(self, reason: NoReplyReason = NoReplyReason.NOT_A_REPLY,
                 timeout_ms: Optional[int] = None):
        if reason is NoReplyReason.TIMEOUT:
            message = f"no reply within {timeout_ms} ms"
        elif reason is NoReplyReason.CANCELLED:
            message = "cancelled"
        else:
            message = "the terminal's answer was not a reply"
        super().__init__(0, message)
        self.reason = reason
        self.timeout_ms = timeout_ms


def _to_wide(text: Text) -> ctypes.Array:
    """Each byte becomes one wide character, the form the library narrows back to bytes."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return ctypes.create_unicode_buffer(data.decode("latin-1"))


def _system_package() -> str:
    """The library's package as the running system's family names it (os-release's ID and
    ID_LIKE): RPM systems after its SONAME, Debian and its derivatives in Debian's way."""
    try:
        with open(OS_RELEASE, encoding="utf-8") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        fields = {}
    ids = set(" ".join(fields.get(k, "").strip("\"'") for k in ("ID", "ID_LIKE")).split())
    if ids & _RPM_FAMILIES or any(i.startswith("opensuse") for i in ids):
        return "the RPM package libQOV_POS_SDK_CORE1"
    if ids & _DEBIAN_FAMILIES:
        return "the Debian package libqov-pos-sdk-core1"
    return "the package libqov-pos-sdk-core1 (Debian) or libQOV_POS_SDK_CORE1 (RPM)"


def _load(path: Optional[str]):
    """The path and the loaded library: path alone when given (no other library stands in
    for the one the host named), else the SONAME, else the link name."""
    names = [path] if path else [LIBRARY_NAME, LINK_NAME]
    failures = []
    for name in names:
        try:
            return name, ctypes.CDLL(name)
        except OSError as failure:
            failures.append(str(failure))
    if path:
        advice = (f"Check the path (given as an argument or in {PATH_VARIABLE}), or leave "
                  f"{PATH_VARIABLE} unset to find the installed library")
    else:
        advice = (f"Install {_system_package()} (or the library with "
                  f"`cmake --install`), or set {PATH_VARIABLE} to the library's path")
    raise OSError(f"cannot load {' or '.join(names)}: {'; '.join(failures)}. {advice}")


def _from_wide(pointer: Optional[int]) -> bytes:
    """Reads a NUL-terminated wide text; the library widens bytes by sign extension."""
    if not pointer:
        return b""
    out = bytearray()
    chars = ctypes.cast(pointer, ctypes.POINTER(ctypes.c_int32))
    i = 0
    while chars[i] != 0:
        out.append(chars[i] & 0xFF)
        i += 1
    return bytes(out)


class Library:
    """The loaded shared library with typed functions."""

    _default: Optional["Library"] = None
    _lock = threading.Lock()

    def __init__(self, path: Optional[str] = None):
        self.path, self._lib = _load(path)
        # Counts this binding's cancels, so that a wait can tell whether one ended it.
        self.cancels = 0
        wide = ctypes.c_wchar_p
        signatures = {
            "QOV_GetErrorCode": ([], ctypes.c_int32),
            "QOV_GetErrorMessage": ([], ctypes.c_void_p),
            "QOV_InitUsbConnection": ([wide], ctypes.c_int32),
            "QOV_InitIpConnection": ([wide, wide], ctypes.c_int32),
            "QOV_ReleaseUsbConnection": ([], None),
            "QOV_ReleaseIpConnection": ([], None),
            "QOV_UpdateKey": ([wide], ctypes.c_int32),
            "QOV_UpdateIpAddress": ([wide], ctypes.c_int32),
            "QOV_SendDataByUsb": ([wide, ctypes.c_int32], ctypes.c_int32),
            "QOV_SendDataByIp": ([wide, ctypes.c_int32], ctypes.c_int32),
            "QOV_WaitForResponse": ([], ctypes.c_void_p),
            "QOV_CancelWaitingPosTerminal": ([], ctypes.c_int32),
            "QOV_SetLogDirectoryPath": ([wide], ctypes.c_int32),
            "QOV_RemoveLogDirectoryPath": ([], ctypes.c_int32),
        }
        for name, (argtypes, restype) in signatures.items():
            function = getattr(self._lib, name)
            function.argtypes = argtypes
            function.restype = restype

    @classmethod
    def default(cls) -> "Library":
        """The library named by QOV_POS_SDK_LIBRARY, else found on the loader's path by its
        SONAME, else by its link name; loaded once per process."""
        with cls._lock:
            if cls._default is None:
                cls._default = cls(os.environ.get(PATH_VARIABLE) or None)
            return cls._default

    def cancel(self) -> None:
        """Ends the process's wait in progress, as this binding's own cancel."""
        self.cancels += 1
        self._lib.QOV_CancelWaitingPosTerminal()

    def error(self) -> QovError:
        """The last failure the library recorded."""
        code = self._lib.QOV_GetErrorCode()
        message = _from_wide(self._lib.QOV_GetErrorMessage()).decode("utf-8", "replace")
        return QovError(code, message)

    def check(self, result: int) -> None:
        """Raises the recorded failure when a call returned -1."""
        if result != 0:
            raise self.error()

    def __getattr__(self, name):
        return getattr(self._lib, name)


class Connection:
    """One connection to a terminal; a context manager that releases it on exit."""

    _kind = ""

    def __init__(self, library: Optional[Library] = None):
        self.lib = library or Library.default()
        self._open = False
        self._sent_at = 0.0
        self._timeout_ms = 0
        self._cancels_at_send = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False

    def release(self) -> None:
        """Releases the connection; harmless when repeated."""
        if self._open:
            getattr(self.lib, f"QOV_Release{self._kind}Connection")()
            self._open = False

    def send(self, request: Text, timeout_ms: int) -> None:
        """Hands the request on; failures while sending show at the next wait."""
        send = getattr(self.lib, f"QOV_SendDataBy{'Usb' if self._kind == 'Usb' else 'Ip'}")
        self._timeout_ms = int(timeout_ms)
        self._cancels_at_send = self.lib.cancels
        self._sent_at = time.monotonic()
        self.lib.check(send(_to_wide(request), self._timeout_ms))

    def wait_bytes(self) -> bytes:
        """Blocks until the reply and returns it; raises QovError or NoReply."""
        reply = _from_wide(self.lib.QOV_WaitForResponse())
        if reply:
            return reply
        error = self.lib.error()
        if error.code != 0:
            raise error
        # An answer of a form the library recognises neither as a reply nor as a failure
        # leaves the outcome awaited, and the next send would be dropped; the cancel clears
        # it, and returns at once when nothing runs.
        self.lib.QOV_CancelWaitingPosTerminal()
        raise NoReply(self._no_reply_reason(), self._timeout_ms)

    def _no_reply_reason(self) -> NoReplyReason:
        """What the library does not tell: a cancel of this binding's since the send, else a
        time-out when it has passed since the send, else an answer that was not a reply."""
        if self.lib.cancels != self._cancels_at_send:
            return NoReplyReason.CANCELLED
        if self._sent_at and (time.monotonic() - self._sent_at) * 1000 >= self._timeout_ms:
            return NoReplyReason.TIMEOUT
        return NoReplyReason.NOT_A_REPLY

    def wait(self) -> str:
        """As wait_bytes, decoded as UTF-8 (undecodable bytes kept as surrogate escapes)."""
        return self.wait_bytes().decode("utf-8", "surrogateescape")

    def transact(self, request: Text, timeout_ms: int) -> str:
        """Sends the request and waits for its verified reply."""
        self.send(request, timeout_ms)
        return self.wait()

    def cancel(self) -> None:
        """Ends a send's connect or a wait in progress on another thread, which then raises
        NoReply with the reason CANCELLED; returns once it has ended, which the library checks
        once a second (at once when nothing runs)."""
        self.lib.cancel()

    def update_key(self, key: Text) -> None:
        """Replaces the key used from the next request on."""
        self.lib.check(self.lib.QOV_UpdateKey(_to_wide(key)))

    def set_log_directory(self, directory: Union[str, os.PathLike]) -> None:
        """Logs to hourly files in directory, created when missing."""
        path = os.fsencode(directory)
        self.lib.check(self.lib.QOV_SetLogDirectoryPath(_to_wide(path)))

    def remove_log_directory(self) -> None:
        """Stops logging."""
        self.lib.QOV_RemoveLogDirectoryPath()


class IpConnection(Connection):
    """A terminal on the network: requests to its port 9002, replies on this host's 9005."""

    _kind = "Ip"

    def __init__(self, address: str, key: Text, library: Optional[Library] = None):
        super().__init__(library)
        self.lib.check(self.lib.QOV_InitIpConnection(_to_wide(address), _to_wide(key)))
        self._open = True

    def update_ip_address(self, address: str) -> None:
        """Replaces the terminal's address from the next request on."""
        self.lib.check(self.lib.QOV_UpdateIpAddress(_to_wide(address)))


class UsbConnection(Connection):
    """A terminal on a USB serial port, found by its USB identity."""

    _kind = "Usb"

    def __init__(self, key: Text, library: Optional[Library] = None):
        super().__init__(library)
        self.lib.check(self.lib.QOV_InitUsbConnection(_to_wide(key)))
        self._open = True
