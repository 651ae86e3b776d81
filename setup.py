"""The build step behind pyproject.toml: builds the module, the cloud library
and the store tool with CMake for the interpreter that runs the build, and
installs the whole application tree as one directory of site-packages:

    site-packages/pycloudmgr_app/Python/        the module, its proxy, pycloudmgr, stubs
    site-packages/pycloudmgr_app/Kernel/Misc/   CloudMgr.dll (../Kernel/Misc/ from the module)
    site-packages/pycloudmgr_app/bin/           cloudmgr-store, pycloudmgr-doctor
    site-packages/pycloudmgr_app/share/         the manual page and bash completion of cloudmgr-store
    site-packages/pycloudmgr_app/README         what the directory is
    site-packages/pycloudmgr_app.pth            puts pycloudmgr_app/Python on sys.path
    site-packages/PyCloudMgrWrapper-stubs/      the proxy's stubs (PEP 561)
    site-packages/_PyCloudMgrWrapper-stubs/     the module's stubs

so `import PyCloudMgrWrapper` and `import pycloudmgr` work as from the staged
tree. PCM_CMAKE_ARGS adds arguments to the CMake configuration.
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info, manifest_maker

ROOT = Path(__file__).resolve().parent
TREE = "pycloudmgr_app"
TARGETS = ["pcm_module", "cloudmgr_dll", "cloudmgr-store", "cloudmgr-store-docs",
           "pcm_python_layer"]
STUB_PACKAGES = {"PyCloudMgrWrapper-stubs": "PyCloudMgrWrapper.pyi",
                 "_PyCloudMgrWrapper-stubs": "_PyCloudMgrWrapper.pyi"}


class PlatformDistribution(Distribution):
    """The wheel holds compiled code for one interpreter and platform."""

    def has_ext_modules(self):
        return True

    def parse_config_files(self, *args, **kwargs):
        # pip show (before pip 23.1) reads the home page only from the
        # Home-page field, which pyproject.toml's [project.urls] does not set.
        super().parse_config_files(*args, **kwargs)
        urls = self.metadata.project_urls or {}
        self.metadata.url = self.metadata.url or urls.get("Homepage")


def source_files():
    """Every file below the source directory, without following links: the
    CMake build directories hold links back into the sources, which would
    make setuptools' own walk see those sources under the build directory
    and leave them out."""
    found = []
    for base, _dirs, files in os.walk(ROOT):
        found.extend(os.path.relpath(os.path.join(base, f), ROOT) for f in files)
    return [f for f in found if os.path.isfile(os.path.join(ROOT, f))]


class SourceManifest(manifest_maker):
    def read_template(self):
        self.filelist.set_allfiles(source_files())
        super().read_template()


class SourceInfo(egg_info):
    """egg_info with the file list of source_files() (see MANIFEST.in)."""

    def find_sources(self):
        maker = SourceManifest(self.distribution)
        maker.manifest = os.path.join(self.egg_info, "SOURCES.txt")
        maker.run()
        self.filelist = maker.filelist


class BuildTree(build_ext):
    """Runs as build_ext, which every build of a platform wheel runs."""

    def run(self):
        build_temp = Path(self.get_finalized_command("build").build_temp).resolve() / "cmake"
        build_lib = Path(self.build_lib).resolve()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        self._run(["cmake", "-S", str(ROOT), "-B", str(build_temp),
                    "-DPython3_EXECUTABLE=" + sys.executable,
                    "-DCMAKE_BUILD_TYPE=Release"]
                   + shlex.split(os.environ.get("PCM_CMAKE_ARGS", "")))
        self._run(["cmake", "--build", str(build_temp), "-j", jobs, "--target"] + TARGETS)
        tree = build_lib / TREE
        shutil.rmtree(tree, ignore_errors=True)
        self._run(["cmake", "--install", str(build_temp), "--prefix", str(tree)])
        (build_lib / (TREE + ".pth")).write_text(TREE + "/Python\n")
        # pip uninstall removes a directory whole only where one of the
        # package's files lies directly in it; without this one, the tree's
        # directories that hold only directories would stay behind.
        (tree / "README").write_text(
            "The application tree of pycloudmgr, installed by pip (see the package's\n"
            "setup.py): Python/, Kernel/Misc/, bin/, share/. pip uninstall pycloudmgr\n"
            "removes it.\n")
        for package, stub in STUB_PACKAGES.items():
            (build_lib / package).mkdir(exist_ok=True)
            shutil.copy2(tree / "Python" / stub, build_lib / package / "__init__.pyi")

    @staticmethod
    def _run(cmd):
        print(" ".join(cmd), flush=True)
        subprocess.run(cmd, check=True)


# setuptools' own build directory is kept apart from CMake's build/.
setup(distclass=PlatformDistribution, cmdclass={"build_ext": BuildTree, "egg_info": SourceInfo},
      options={"build": {"build_base": "build-py"}})
