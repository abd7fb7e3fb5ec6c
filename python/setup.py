"""Packs the CMake-built extension into a wheel.

The extension is built by CMake, as for the Debian package: the build folder
is $QUORVANE_BUILD_DIR when set, otherwise the "lib" preset's, configured and
built here. Either way it must have been built for the Python running this
file."""

import os
import pathlib
import re
import shutil
import subprocess
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
TREE = HERE.parent


def project_version():
    text = (TREE / "CMakeLists.txt").read_text()
    m = re.search(r"project\(\s*Quorvane\s+VERSION\s+([0-9.]+)", text)
    if not m:
        raise SystemExit("setup.py: no project version in CMakeLists.txt")
    return m.group(1)


def build_dir():
    given = os.environ.get("QUORVANE_BUILD_DIR")
    if given:
        return pathlib.Path(given).resolve()
    subprocess.run(["cmake", "--preset", "lib"], cwd=TREE, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "lib", "--target", "_quorvane"], cwd=TREE, check=True)
    return TREE / "build" / "lib"


def extension(folder):
    # A module built for another Python would install fine and fail on import.
    name = "_quorvane" + sysconfig.get_config_var("EXT_SUFFIX")
    path = folder / "python" / "quorvane" / name
    if not path.is_file():
        found = sorted(p.name for p in (folder / "python" / "quorvane").glob("_quorvane*"))
        raise SystemExit(f"setup.py: no {path} (found: {found or 'nothing'}); "
                         "the extension must be built for this Python")
    return path


class BuildPy(build_py):
    def run(self):
        # What an earlier run left there would go into this wheel too.
        shutil.rmtree(self.build_lib, ignore_errors=True)
        super().run()
        so = extension(build_dir())
        dest = pathlib.Path(self.build_lib) / "quorvane" / so.name
        shutil.copy2(so, dest)
        # Release builds carry debug information; the wheel does not.
        if shutil.which("strip"):
            subprocess.run(["strip", "--strip-debug", str(dest)], check=True)


class BinaryDistribution(Distribution):
    # The extension is copied in, not built by setuptools: say it is there, so
    # the wheel is tagged for this Python and platform.
    def has_ext_modules(self):
        return True


# Out of the source tree, like every other build product, and apart for each
# build folder, so that two wheels can be made at once.
scratch = pathlib.Path(os.environ.get("QUORVANE_BUILD_DIR") or TREE / "build" / "lib") / "wheel"
scratch.mkdir(parents=True, exist_ok=True)

setup(
    version=project_version(),
    packages=["quorvane"],
    package_data={"quorvane": ["__init__.pyi", "py.typed"]},
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildPy},
    options={"build": {"build_base": str(scratch)}, "egg_info": {"egg_base": str(scratch)}},
    zip_safe=False,
)
