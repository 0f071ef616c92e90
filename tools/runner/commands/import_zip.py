"""A zip of the package script's folder, brought from the Windows machine:
its size told by its end records before its directory is parsed, and its
files unpacked only below the folder they are meant for."""

import os
import struct
import zipfile

from .. import RunnerError, plain
from ..terminal import visible


# A zip of the script's folder: 35 programs' files for each pass.
MAX_ZIP_ENTRIES = 200000
# What the package's folder holds, unpacked: its largest file is a program
# (2.5 MB for Windows 64-bit), its 35 programs and launcher 89 MB, the 12
# references some 30 more; a run's three files take under 2 KB, so as many
# as the entries allow take under 400 MB. Both bounds hold for the bytes
# written, whatever the zip's headers declare.
MAX_ZIP_ENTRY_BYTES = 16 * 1024 * 1024
MAX_ZIP_BYTES = 512 * 1024 * 1024
# Its central directory: under 100 bytes an entry.
MAX_ZIP_DIRECTORY = 32 * 1024 * 1024
_END = b"PK\x05\x06"           # the end of central directory record
_END64_LOCATOR = b"PK\x06\x07"
_END64 = b"PK\x06\x06"


def _zip_directory(zip_path):
    """(entries, bytes) of the zip's central directory as its end records
    give them, read before the directory itself is: a zip of a million
    entries is refused without parsing them. Raises RunnerError."""
    bad = RunnerError(f"{zip_path} is not a zip file that can be read")
    try:
        with open(zip_path, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            tail_at = max(0, size - (22 + 65535 + 20))
            f.seek(tail_at)
            tail = f.read()
            at = tail.rfind(_END)
            if at < 0 or len(tail) - at < 22:
                raise bad
            entries, directory = struct.unpack("<HI", tail[at + 10:at + 16])
            if entries == 0xFFFF or directory == 0xFFFFFFFF:
                locator = tail[at - 20:at] if at >= 20 else b""
                if locator[:4] != _END64_LOCATOR:
                    raise bad
                f.seek(struct.unpack("<Q", locator[8:16])[0])
                record = f.read(56)
                if len(record) < 56 or record[:4] != _END64:
                    raise bad
                entries, directory = struct.unpack("<QQ", record[32:48])
    except OSError as e:
        raise RunnerError(f"cannot read {zip_path}: {plain(e)}") from None
    except struct.error:
        raise bad from None
    return entries, directory


def _too_large(zip_path):
    return RunnerError(f"{zip_path} unpacks to more than the script's folder can hold; import only a zip of the "
                       "script's folder")


def _extract(z, infos, into, zip_path):
    """Writes each entry below into, counting the bytes as they come out of
    the zip: an entry or the whole that passes its bound stops at it."""
    written = 0
    for info in infos:
        target = os.path.join(into, info.filename)
        if info.is_dir():
            os.makedirs(target, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with z.open(info) as source, os.fdopen(fd, "wb") as f:
            entry = 0
            while True:
                chunk = source.read(1 << 20)
                if not chunk:
                    break
                entry += len(chunk)
                written += len(chunk)
                if entry > MAX_ZIP_ENTRY_BYTES or written > MAX_ZIP_BYTES:
                    raise _too_large(zip_path)
                f.write(chunk)


def unpack_within(zip_path, into):
    """A zip's files below `into` only: a name that would land elsewhere is refused."""
    entries, directory = _zip_directory(zip_path)
    if entries > MAX_ZIP_ENTRIES or directory > MAX_ZIP_DIRECTORY:
        raise RunnerError(f"{zip_path} holds {entries} entries, more than the script's folder can; import only a "
                          "zip of the script's folder")
    try:
        with zipfile.ZipFile(zip_path) as z:
            infos = z.infolist()
            if len(infos) > MAX_ZIP_ENTRIES or sum(i.file_size for i in infos) > MAX_ZIP_BYTES:
                raise _too_large(zip_path)
            for info in infos:
                target = os.path.realpath(os.path.join(into, info.filename))
                if not target.startswith(os.path.realpath(into) + os.sep) or info.filename.startswith(("/", "\\")):
                    raise RunnerError(f"{zip_path} holds {visible(info.filename)!r}, which would land outside the "
                                      "folder it is unpacked into; import only a zip of the script's folder")
            _extract(z, infos, into, zip_path)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError):
        raise RunnerError(f"{zip_path} is not a zip file that can be read") from None
    except OSError as e:
        raise RunnerError(f"cannot unpack {zip_path}: {plain(e)}; import only a zip of the script's folder") \
            from None
