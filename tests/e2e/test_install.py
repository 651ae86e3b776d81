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

VERSION = (REPO / "VERSION").read_text().strip()
# What the .deb links from /usr into its tree (the same path below each).
DEB_LINKS = ["bin/cloudmgr-store", "bin/pycloudmgr-doctor", "share/man/man1/cloudmgr-store.1",
             "share/bash-completion/completions/cloudmgr-store"]
TREE_FILES = ["Python/" + MODULE_FILE, "Python/PyCloudMgrWrapper.py",
              "Python/PyCloudMgrWrapper.pyi", "Python/_PyCloudMgrWrapper.pyi",
              "Python/pycloudmgr/__init__.py", "Python/pycloudmgr/py.typed",
              "Python/pycloudmgr/VERSION",
              "Kernel/Misc/CloudMgr.dll", "bin/cloudmgr-store", "bin/pycloudmgr-doctor",
              "share/man/man1/cloudmgr-store.1",
              "share/bash-completion/completions/cloudmgr-store"]


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() or p.is_symlink())


def run_demo_from(tree, tmp_path, bin_dir=None):
    """Runs the demo and the doctor with the module, library and store tool
    of tree (the commands from bin_dir, default tree/bin); the module must
    come from tree."""
    bin_dir = bin_dir or tree / "bin"
    store = make_store(tmp_path / "store", tool=bin_dir / "cloudmgr-store")
    where = subprocess.run(
        [PYTHON, "-c", "import _PyCloudMgrWrapper as m, pycloudmgr as p; "
         "print(m.__file__); print(p.__version__)"],
        env=dict(os.environ, PYTHONPATH=str(tree / "Python")),
        capture_output=True, text=True, check=True).stdout.split()
    assert where == [str(tree / "Python" / MODULE_FILE), VERSION]
    result = run_demo(store, tree / "Python")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "demo finished: every step succeeded" in result.stdout
    doctor = subprocess.run([str(bin_dir / "pycloudmgr-doctor"), "--root", str(store.root)],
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
    # The layer type-checks as installed, whatever optional packages (tqdm)
    # the machine has or lacks.
    (tmp_path / "uses.py").write_text("import pycloudmgr\ns: pycloudmgr.Session\n")
    mypy = subprocess.run([PYTHON, "-m", "mypy", "--strict", "--no-incremental", "uses.py"],
                          capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, MYPYPATH=str(prefix / "Python")))
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr
    # The tree finds its parts relative to itself: moved as a whole, it
    # still works.
    moved = tmp_path / "elsewhere" / "app"
    moved.parent.mkdir()
    prefix.rename(moved)
    run_demo_from(moved, tmp_path)


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The .deb and the .tar.gz of the build, made by cpack."""
    out = tmp_path_factory.mktemp("packages")
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True)
    debs = list(out.glob("*.deb"))
    archives = list(out.glob("*.tar.gz"))
    assert len(debs) == 1 and len(archives) == 1, sorted(os.listdir(out))
    return debs[0], archives[0]


def deb_fields(deb):
    """The control fields of deb; a continued field's lines joined by newlines."""
    out = subprocess.run(["dpkg-deb", "-f", str(deb)],
                         capture_output=True, text=True, check=True).stdout
    fields = {}
    for line in out.splitlines():
        if line.startswith(" "):
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(": ")
            fields[name] = value
    return fields


def test_package_target_makes_a_deb_under_opt_and_an_archive_of_the_tree(packages, tmp_path):
    deb, archive_file = packages
    fields = deb_fields(deb)
    package = fields["Package"]
    assert "python3 (>= 3." in fields["Depends"] and "libsqlite3" in fields["Depends"]
    assert fields["Homepage"].startswith("https://")
    # The summary, then the short description of its own (not the README).
    summary, long_text = fields["Description"].split("\n", 1)
    assert summary.startswith("Cloud storage for Python")
    assert " pycloudmgr gives a Python application cloud storage" in long_text
    assert len(long_text.splitlines()) < 15

    root = tmp_path / "deb"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    tree = root / "opt" / package
    assert sorted(os.listdir(root)) == ["opt", "usr"]
    # /usr holds only the links into the tree: the commands on PATH, the
    # manual page where man looks, the completion where bash looks.
    assert files_under(root / "usr") == sorted(DEB_LINKS)
    for entry in DEB_LINKS:
        assert os.readlink(root / "usr" / entry) == "/opt/%s/%s" % (package, entry)
        assert (tree / entry).is_file(), entry

    unpacked = tmp_path / "tgz"
    with tarfile.open(archive_file) as archive:
        archive.extractall(unpacked)
    (top,) = unpacked.iterdir()
    assert files_under(top) == files_under(tree)
    for name in TREE_FILES:
        assert (tree / name).is_file(), name

    # The commands work when called through links in another directory, as
    # /usr/bin's are.
    links = tmp_path / "usr-bin"
    links.mkdir()
    for entry in DEB_LINKS[:2]:
        (links / os.path.basename(entry)).symlink_to(tree / entry)
    run_demo_from(tree, tmp_path, bin_dir=links)


def test_the_deb_installs_and_removes_without_leaving_a_directory(packages, tmp_path):
    """dpkg installs the .deb into a root of its own (its maintainer scripts
    run with DPKG_ROOT); a run of the installed layer writes compiled files,
    and dpkg -r still removes the whole tree without a warning."""
    deb, _ = packages
    package = deb_fields(deb)["Package"]
    root = tmp_path / "root"
    for sub in ("info", "updates", "triggers"):
        (root / "var" / "lib" / "dpkg" / sub).mkdir(parents=True)
    (root / "var" / "lib" / "dpkg" / "status").touch()
    dpkg = ["dpkg", "--root", str(root), "--log=/dev/null", "--force-script-chrootless",
            "--force-depends"] + ([] if os.geteuid() == 0 else ["--force-not-root"])
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    installed = subprocess.run(dpkg + ["--install", str(deb)], capture_output=True, text=True,
                               env=env)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    tree = root / "opt" / package

    writing = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX")}
    run = subprocess.run([PYTHON, "-c", "import pycloudmgr.doctor, PyCloudMgrWrapper"],
                         env=dict(writing, PYTHONPATH=str(tree / "Python")),
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr

    removed = subprocess.run(dpkg + ["--remove", package], capture_output=True, text=True, env=env)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    said = removed.stdout + removed.stderr
    assert "warning" not in said.lower(), said
    assert not (root / "opt").exists()
    assert not (root / "usr").exists()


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

    shown = subprocess.run([python, "-m", "pip", "show", "pycloudmgr"],
                           capture_output=True, text=True, check=True).stdout
    fields = dict(line.split(": ", 1) for line in shown.splitlines() if ": " in line)
    assert fields["Version"] == VERSION
    assert fields["License"] == "Proprietary"
    assert fields["Home-page"].startswith("https://")
    assert fields["Author"] == "Orvenna cloud team"
    version = subprocess.run([python, "-c", "import pycloudmgr; print(pycloudmgr.__version__)"],
                             capture_output=True, text=True, check=True, cwd=tmp_path).stdout
    assert version.strip() == VERSION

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

    # pip uninstall leaves nothing of the package behind.
    before = set(os.listdir(site))
    uninstalled = subprocess.run([python, "-m", "pip", "uninstall", "--yes", "pycloudmgr"],
                                 capture_output=True, text=True)
    assert uninstalled.returncode == 0, uninstalled.stdout + uninstalled.stderr
    assert sorted(before - set(os.listdir(site))) == sorted(
        ["pycloudmgr_app", "pycloudmgr_app.pth", "PyCloudMgrWrapper-stubs",
         "_PyCloudMgrWrapper-stubs", "pycloudmgr-%s.dist-info" % VERSION])
    assert not [n for n in os.listdir(site) if "cloudmgr" in n.lower()]
    assert not (venv / "bin" / "cloudmgr-store").exists()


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
