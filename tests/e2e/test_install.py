"""The installed application tree: `cmake --install` under any prefix, the
.deb and .tar.gz that `make package` makes, and `pip install` into a
virtual environment; the demo and the doctor run from each.

A sanitizer build is not installed: its module needs the sanitizer's run
time preloaded, and the tree is the same as the plain build's.
"""

import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

from e2esupport import BUILD, MODULE_FILE, PYTHON, REPO, make_store, run_demo

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("PCM_SANITIZE")),
    reason="packaging is checked on the plain build")

TREE_FILES = ["Python/" + MODULE_FILE, "Python/PyCloudMgrWrapper.py",
              "Python/PyCloudMgrWrapper.pyi", "Python/_PyCloudMgrWrapper.pyi",
              "Python/pycloudmgr/__init__.py", "Python/pycloudmgr/py.typed",
              "Kernel/Misc/CloudMgr.dll", "bin/cloudmgr-store", "bin/pycloudmgr-doctor",
              "share/man/man1/cloudmgr-store.1",
              "share/bash-completion/completions/cloudmgr-store"]


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() or p.is_symlink())


def run_demo_from(tree, tmp_path):
    """Runs the demo and the doctor with the module, library and store tool
    of tree; the module must come from tree."""
    store = make_store(tmp_path / "store", tool=tree / "bin" / "cloudmgr-store")
    where = subprocess.run(
        [PYTHON, "-c", "import _PyCloudMgrWrapper as m; print(m.__file__)"],
        env=dict(os.environ, PYTHONPATH=str(tree / "Python")),
        capture_output=True, text=True, check=True).stdout.strip()
    assert where == str(tree / "Python" / MODULE_FILE)
    result = run_demo(store, tree / "Python")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "demo finished: every step succeeded" in result.stdout
    doctor = subprocess.run([str(tree / "bin" / "pycloudmgr-doctor"), "--root", str(store.root)],
                            env=dict(os.environ, CLOUDMGR_ACCESS_TOKEN=store.access_token),
                            capture_output=True, text=True)
    assert doctor.returncode == 0, doctor.stdout + doctor.stderr
    assert "ok    library: %s/Kernel/Misc/CloudMgr.dll" % tree in doctor.stdout


def test_cmake_install_lays_out_a_tree_that_works_under_any_prefix(tmp_path):
    prefix = tmp_path / "first"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    for name in TREE_FILES:
        assert (prefix / name).is_file(), name
    assert os.access(prefix / "bin" / "cloudmgr-store", os.X_OK)
    dynamic = subprocess.run(["readelf", "-d", str(prefix / "Kernel" / "Misc" / "CloudMgr.dll")],
                             capture_output=True, text=True, check=True).stdout
    assert "[$ORIGIN]" in dynamic
    # The tree finds its parts relative to itself: moved as a whole, it
    # still works.
    moved = tmp_path / "elsewhere" / "app"
    moved.parent.mkdir()
    prefix.rename(moved)
    run_demo_from(moved, tmp_path)


def test_package_target_makes_a_deb_under_opt_and_an_archive_of_the_tree(tmp_path):
    out = tmp_path / "packages"
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True)
    debs = list(out.glob("*.deb"))
    archives = list(out.glob("*.tar.gz"))
    assert len(debs) == 1 and len(archives) == 1, sorted(os.listdir(out))
    depends = subprocess.run(["dpkg-deb", "-f", str(debs[0]), "Package", "Depends"],
                             capture_output=True, text=True, check=True).stdout
    package = depends.split("\n", 1)[0].split(": ", 1)[1]
    assert "python3 (>= 3." in depends and "libsqlite3" in depends

    root = tmp_path / "deb"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True)
    tree = root / "opt" / package
    assert sorted(os.listdir(root)) == ["opt"]

    unpacked = tmp_path / "tgz"
    with tarfile.open(archives[0]) as archive:
        archive.extractall(unpacked)
    (top,) = unpacked.iterdir()
    assert files_under(top) == files_under(tree)
    for name in TREE_FILES:
        assert (tree / name).is_file(), name

    shutil.rmtree(out)
    run_demo_from(tree, tmp_path)


def source_copy(destination):
    """The working tree's files as git sees them (tracked and new, not
    ignored), copied to destination: what a fresh clone holds."""
    listed = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = REPO / name
        if source.is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination / name)
    return destination


def test_pip_install_into_a_venv_gives_a_working_tree(tmp_path):
    """pip builds the tree with CMake and installs it as one directory of
    site-packages with a .pth entry, the stubs as -stubs packages and the
    console scripts."""
    source = source_copy(tmp_path / "src")
    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python3")
    pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-cache-dir", "--quiet", str(source)],
                         capture_output=True, text=True)
    assert pip.returncode == 0, pip.stdout[-3000:] + pip.stderr[-3000:]

    site = Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                               capture_output=True, text=True, check=True).stdout.strip())
    assert (site / "pycloudmgr_app.pth").read_text() == "pycloudmgr_app/Python\n"
    tree = site / "pycloudmgr_app"
    for name in TREE_FILES:
        assert (tree / name).is_file(), name
    for stubs in ("PyCloudMgrWrapper-stubs", "_PyCloudMgrWrapper-stubs"):
        assert (site / stubs / "__init__.pyi").is_file()

    # The console script of the store tool runs the tree's own binary.
    store = make_store(tmp_path / "store", tool=venv / "bin" / "cloudmgr-store")
    result = run_demo(store, tmp_path / "nothing-staged", python=python)
    assert result.returncode == 0, result.stdout + result.stderr
    doctor = subprocess.run([str(venv / "bin" / "pycloudmgr-doctor"), "--root", str(store.root)],
                            env=dict(os.environ, CLOUDMGR_ACCESS_TOKEN=store.access_token),
                            capture_output=True, text=True)
    assert doctor.returncode == 0, doctor.stdout + doctor.stderr
    assert "ok    module: %s/Python/%s" % (tree, MODULE_FILE) in doctor.stdout

    # Type checkers find the stubs and the typed layer as installed.
    checked = tmp_path / "uses.py"
    checked.write_text("import pycloudmgr, PyCloudMgrWrapper\n"
                       "w = PyCloudMgrWrapper.PyCloudMgrWrapper()\n"
                       "code: int = w.InitMgr({'ProductName': 1})\n"
                       "s: pycloudmgr.Session\n")
    mypy = subprocess.run([python, "-m", "mypy", "--no-incremental", str(checked)],
                          capture_output=True, text=True, cwd=tmp_path)
    assert mypy.returncode == 1
    # One error, from the module's stub; pycloudmgr is found as typed.
    assert mypy.stdout.startswith('uses.py:3: error: Missing keys ("Version", "VersionType", '
                                  '"BuildNumber", "SR", "Locale") for TypedDict "InitInfo"')
    assert "Found 1 error" in mypy.stdout, mypy.stdout


def test_the_sdist_holds_every_source_file_also_beside_a_build(tmp_path):
    """A CMake build directory in the tree holds links back into the sources;
    the sdist still lists each source once, under its own path."""
    source = source_copy(tmp_path / "src")
    expected = sorted(str(p.relative_to(source)) for p in source.rglob("*") if p.is_file())
    (source / "build" / "include").mkdir(parents=True)
    (source / "build" / "include" / "wrapper").symlink_to(source / "wrapper")
    (source / "build-py").mkdir()
    (source / "build-py" / "bench").symlink_to(source / "bench")
    # Run from elsewhere: `-m build` run in a checkout would import its
    # build/ directory as the package.
    built = subprocess.run([PYTHON, "-m", "build", "--sdist", "--no-isolation", "--outdir",
                            str(tmp_path / "dist"), str(source)],
                           capture_output=True, text=True, cwd=tmp_path)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    (sdist,) = (tmp_path / "dist").glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        top = archive.getnames()[0].split("/")[0]
        names = sorted(m.name[len(top) + 1:] for m in archive.getmembers() if m.isfile())
    metadata = [n for n in names if n in ("PKG-INFO", "setup.cfg") or ".egg-info/" in n]
    assert sorted(set(names) - set(metadata)) == expected
