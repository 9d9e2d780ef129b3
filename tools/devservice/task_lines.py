"""Task lines: one command line per line, quoted the way a shell quotes.

Blank lines and comments yield nothing; a line that cannot be split is
reported with its origin and skipped, never fatal.
"""

import os
import shlex
import threading
from dataclasses import dataclass

# A task line is a command line, not a data file; anything longer is refused
# rather than buffered without bound.
MAX_LINE_BYTES = 64 * 1024
_READ_CHUNK = 8192


@dataclass(frozen=True)
class ParsedLine:
    origin: str          # "name:line", for messages
    cmd: list | None     # None for a blank line, a comment or a malformed line
    error: str | None    # why the line was skipped, when it was malformed


def parse_task_line(origin: str, raw: bytes) -> ParsedLine:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return ParsedLine(origin, None, "not valid UTF-8")
    if "\0" in text:
        return ParsedLine(origin, None, "contains a NUL character")
    try:
        words = shlex.split(text, comments=True, posix=True)
    except ValueError as error:
        return ParsedLine(origin, None, str(error))
    return ParsedLine(origin, words or None, None)


def iter_lines(fd: int):
    """Yields (line number, bytes without the line end) from a file
    descriptor, until end of file. Reads the descriptor directly rather than
    through a Python file object, so that a thread blocked here holds no lock
    the interpreter needs at exit. An over-long line is yielded as None."""
    pending = bytearray()
    number = 0
    overlong = False
    while True:
        chunk = os.read(fd, _READ_CHUNK)
        if not chunk:
            break
        pending += chunk
        while True:
            end = pending.find(b"\n")
            if end < 0:
                break
            number += 1
            line = bytes(pending[:end])
            del pending[:end + 1]
            yield number, None if overlong or len(line) > MAX_LINE_BYTES else line.rstrip(b"\r")
            overlong = False
        if len(pending) > MAX_LINE_BYTES:
            pending.clear()
            overlong = True
    if pending or overlong:
        number += 1
        yield number, None if overlong else bytes(pending).rstrip(b"\r")


def read_task_lines(fd: int, name: str, on_line, on_end):
    """Reads task lines on a daemon thread. on_line(ParsedLine) and on_end()
    are called from that thread; the caller moves them to its own."""

    def run():
        try:
            for number, raw in iter_lines(fd):
                origin = f"{name}:{number}"
                if raw is None:
                    on_line(ParsedLine(origin, None, f"longer than {MAX_LINE_BYTES} bytes"))
                else:
                    on_line(parse_task_line(origin, raw))
        except OSError as error:
            on_line(ParsedLine(name, None, f"read failed: {error.strerror}"))
        finally:
            on_end()

    thread = threading.Thread(target=run, name=f"tasks from {name}", daemon=True)
    thread.start()
    return thread
