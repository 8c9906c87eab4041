"""Builds the orvane package.

Its two versions have their homes outside it: the release version in the
project's CMakeLists.txt (project(Orvane VERSION ...)), the interface
version of the C library, the N of liborvane.so.N, in include/orvane.h.
Built in the repository, the package gets both written into it as
orvane/_version.py, in the wheel and in the sdist; built from an sdist, it
reads them from that file, so the sdist builds anywhere.
"""
import pathlib
import re
import runpy

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = pathlib.Path(__file__).resolve().parent
VERSION_FILE = pathlib.Path("src", "orvane", "_version.py")


def _from_repository():
    repo = HERE.parent
    cmake, header = repo / "CMakeLists.txt", repo / "include" / "orvane.h"
    if not (cmake.is_file() and header.is_file()):
        return None
    release = re.search(r"project\(\s*Orvane\s+VERSION\s+([0-9.]+)", cmake.read_text())
    interface = re.search(r"^#define ORVANE_INTERFACE_VERSION ([0-9]+)$", header.read_text(), re.M)
    if release is None or interface is None:
        raise SystemExit(f"no project(Orvane VERSION ...) in {cmake} or no ORVANE_INTERFACE_VERSION in {header}")
    return release.group(1), int(interface.group(1))


def _versions():
    shipped = HERE / VERSION_FILE
    if shipped.is_file():  # an sdist
        values = runpy.run_path(str(shipped))
        return values["VERSION"], values["INTERFACE_VERSION"]
    found = _from_repository()
    if found is None:
        raise SystemExit(
            "orvane: no version to build with. Build in the Orvane repository, or from the "
            "sdist made there (python3 -m build --sdist python), which carries its version."
        )
    return found


RELEASE, INTERFACE = _versions()


def _write_versions(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        "# Written when the package was built; see setup.py.\n"
        f'VERSION = "{RELEASE}"\n'
        "# The C library this package loads: liborvane.so.N, and what GetDllVersion returns.\n"
        f"INTERFACE_VERSION = {INTERFACE}\n"
    )


class BuildWithVersions(build_py):
    def run(self):
        super().run()
        _write_versions(pathlib.Path(self.build_lib, *VERSION_FILE.parts[1:]))


class SdistWithVersions(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        target = pathlib.Path(base_dir, VERSION_FILE)
        target.unlink(missing_ok=True)  # a hard link to the source file, never written through
        _write_versions(target)


setup(version=RELEASE, cmdclass={"build_py": BuildWithVersions, "sdist": SdistWithVersions})
