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
MAX_ZIP_BYTES = 2 * 1024 * 1024 * 1024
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
                raise RunnerError(f"{zip_path} unpacks to more than the script's folder can hold; import only a "
                                  "zip of the script's folder")
            for info in infos:
                target = os.path.realpath(os.path.join(into, info.filename))
                if not target.startswith(os.path.realpath(into) + os.sep) or info.filename.startswith(("/", "\\")):
                    raise RunnerError(f"{zip_path} holds {visible(info.filename)!r}, which would land outside the "
                                      "folder it is unpacked into; import only a zip of the script's folder")
            z.extractall(into)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError):
        raise RunnerError(f"{zip_path} is not a zip file that can be read") from None
    except OSError as e:
        raise RunnerError(f"cannot unpack {zip_path}: {plain(e)}; import only a zip of the script's folder") \
            from None
