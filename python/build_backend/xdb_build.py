"""The package's build backend (PEP 517): configures the project one folder
above python/ with CMake, builds the extension module xdb._xdb and writes a
wheel of it and the package's Python files. Standard library only.

The project's sources are found beside this folder (pip builds a local
folder in place), or in XDB_SOURCE_DIR. CMAKE_BUILD_PARALLEL_LEVEL sets the
build's parallelism (3 by default); XDB_WHEEL_BUILD_DIR keeps the CMake build
in a folder of one's choice instead of a temporary one.
"""

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

NAME = "xdb"
VERSION = "0.1"
PACKAGE_DIR = pathlib.Path(__file__).resolve().parent.parent


def _source_dir():
    named = os.environ.get("XDB_SOURCE_DIR")
    root = pathlib.Path(named) if named else PACKAGE_DIR.parent
    if not (root / "CMakeLists.txt").is_file() or not (root / "src" / "access" / "access.h").is_file():
        raise RuntimeError(f"the project's sources are not at {root}: set XDB_SOURCE_DIR to the folder "
                           "that holds CMakeLists.txt and src/")
    return root


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = python + getattr(sys, "abiflags", "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{abi}-{platform}"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
            "Summary: dBASE tables, memo files and production indexes, read and written with every tag "
            "kept true\nRequires-Python: >=3.9\n")


def _wheel_text():
    return (f"Wheel-Version: 1.0\nGenerator: xdb_build {VERSION}\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n")


def _build_module(build_dir):
    source = _source_dir()
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    subprocess.run(["cmake", "-S", str(source), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DXDB_TESTS=OFF", "-DXDB_BENCH=OFF", "-DXDB_PYTHON=ON",
                    f"-DPython3_EXECUTABLE={sys.executable}"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "xdb_python", "-j", jobs], check=True,
                   stdout=sys.stderr)
    built = pathlib.Path(build_dir) / "python" / "xdb"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = built / f"_xdb{suffix}"
    if not module.is_file():
        raise RuntimeError(f"the build made no {module}")
    return module


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = pathlib.Path(metadata_directory) / f"{NAME}-{VERSION}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata())
    (info / "WHEEL").write_text(_wheel_text())
    return info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    kept = os.environ.get("XDB_WHEEL_BUILD_DIR")
    build_dir = pathlib.Path(kept) if kept else pathlib.Path(tempfile.mkdtemp(prefix="xdb-wheel-"))
    try:
        module = _build_module(build_dir)
        files = {f"xdb/{module.name}": module.read_bytes()}
        for source in sorted((PACKAGE_DIR / "xdb").glob("*.py")):
            files[f"xdb/{source.name}"] = source.read_bytes()
        info = f"{NAME}-{VERSION}.dist-info"
        files[f"{info}/METADATA"] = _metadata().encode()
        files[f"{info}/WHEEL"] = _wheel_text().encode()
        record = [_record_line(name, data) for name, data in files.items()]
        record.append(f"{info}/RECORD,,")
        files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
        wheel_name = f"{NAME}-{VERSION}-{_tag()}.whl"
        with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
            for name, data in files.items():
                wheel.writestr(name, data)
        return wheel_name
    finally:
        if not kept:
            shutil.rmtree(build_dir, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    # The extension is built from the whole project, not from python/ alone:
    # a source distribution of this folder could not be built anywhere.
    raise RuntimeError("xdb has no source distribution of python/ alone: install from the project's "
                       "folder (pip install ./python)")
