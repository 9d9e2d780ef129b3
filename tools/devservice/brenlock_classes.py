"""Finds the Python classes generated from proto/brenlock.proto.

The build writes them to <build>/devservice/brenlock_pb2.py. When that file is
missing or older than the schema (a fresh clone run before any build, or a
build directory elsewhere), they are generated with protoc into a cache
directory named after the schema's content, so a stale copy is never used.
"""

import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
PROTO_FILE = REPO_ROOT / "proto" / "brenlock.proto"
MODULE_NAME = "brenlock_pb2"


class ClassesUnavailable(Exception):
    """The schema could not be compiled into Python classes."""


def _build_dir_candidates():
    build_dir = os.environ.get("VELMORA_BUILD_DIR")
    if build_dir:
        yield Path(build_dir) / "devservice" / f"{MODULE_NAME}.py"
    yield REPO_ROOT / "build" / "devservice" / f"{MODULE_NAME}.py"


def _is_current(generated: Path, proto: Path) -> bool:
    try:
        return generated.stat().st_mtime >= proto.stat().st_mtime
    except OSError:
        return False


def _cache_root() -> Path:
    base = os.environ.get("XDG_CACHE_HOME")
    root = Path(base) if base else Path.home() / ".cache"
    return root / "velmora" / "devservice"


def _generate(proto: Path, target_dir: Path) -> Path:
    """Runs protoc into a private directory, then renames the result into
    place, so that processes generating at the same time never read a
    half-written file."""
    protoc = shutil.which("protoc")
    if protoc is None:
        raise ClassesUnavailable(
            "protoc not found: install protobuf-compiler (scripts/setup does) or build the project")
    target_dir.mkdir(parents=True, exist_ok=True)
    target = target_dir / f"{MODULE_NAME}.py"
    with tempfile.TemporaryDirectory(dir=target_dir) as scratch:
        result = subprocess.run(
            [protoc, f"-I{proto.parent}", f"--python_out={scratch}", str(proto)],
            capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise ClassesUnavailable(f"protoc failed on {proto}: {result.stderr.strip()}")
        os.replace(Path(scratch) / f"{MODULE_NAME}.py", target)
    return target


def locate(proto: Path = PROTO_FILE) -> Path:
    """Path of an up-to-date brenlock_pb2.py for the given schema."""
    for candidate in _build_dir_candidates():
        if candidate.is_file() and _is_current(candidate, proto):
            return candidate
    try:
        digest = hashlib.sha256(proto.read_bytes()).hexdigest()[:16]
    except OSError as error:
        raise ClassesUnavailable(f"cannot read {proto}: {error}") from error
    cached = _cache_root() / digest / f"{MODULE_NAME}.py"
    if cached.is_file():
        return cached
    try:
        return _generate(proto, cached.parent)
    except OSError:
        # No writable cache (read-only home, for one): a per-process directory will do.
        return _generate(proto, Path(tempfile.mkdtemp(prefix="velmora-devservice-")))


def load(proto: Path = PROTO_FILE):
    """Imports and returns the generated module (cached in sys.modules)."""
    if MODULE_NAME in sys.modules:
        return sys.modules[MODULE_NAME]
    path = locate(proto)
    module_spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[MODULE_NAME] = module
    try:
        module_spec.loader.exec_module(module)
    except Exception:
        del sys.modules[MODULE_NAME]
        raise
    return module
