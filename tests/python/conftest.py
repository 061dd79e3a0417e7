"""Shared helpers of the Python tests: where the built package lives and how
to run Python code in a fresh interpreter (a fresh load of tessel)."""
import os
import pathlib
import subprocess
import sys

import pytest

import vxdata
from vxdata.csdk import tessel

PACKAGE_ROOT = pathlib.Path(vxdata.__file__).resolve().parent.parent
BUILD_DIR = PACKAGE_ROOT.parent
CSDK_DIR = PACKAGE_ROOT / "vxdata" / "csdk"


def run_python(code, path=(), timeout=60, **kwargs):
    """Runs code in a new /usr/bin/python3 with path (then the built package)
    on sys.path; returns the finished process with text output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(p) for p in path] + [str(PACKAGE_ROOT)])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True,
                          text=True, timeout=timeout, **kwargs)


@pytest.fixture
def module():
    return tessel
