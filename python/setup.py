"""Takes the package version from the project's CMakeLists.txt, its one home."""
import pathlib
import re

from setuptools import setup

_cmake = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
_match = re.search(r"project\(\s*Orvane\s+VERSION\s+([0-9.]+)", _cmake.read_text())
if _match is None:
    raise RuntimeError(f"no project(Orvane VERSION ...) in {_cmake}")

setup(version=_match.group(1))
