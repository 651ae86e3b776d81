"""The photo uploaders of examples/ (one on threads, one on asyncio) against
a temporary store: a batch of 50 photos with an overall bar, a queued and a
running upload cancelled, a missing photo failing without retries, and the
album listed from a CloudIndex."""

import ast
import importlib.util
import os
import subprocess

import pytest

from e2esupport import PYTHON, REPO, STAGE_PYTHON, make_store

EXAMPLES = ["photo_uploader.py", "photo_uploader_async.py"]


@pytest.mark.parametrize("example", EXAMPLES)
def test_the_photo_uploader_uploads_cancels_and_lists(tmp_path, example):
    store = make_store(tmp_path / "store")
    env = dict(os.environ, **store.env, PCM_STAGE_PYTHON=str(STAGE_PYTHON),
               PHOTO_ACCESS_TOKEN=store.access_token,
               # The video then surely runs when it is cancelled.
               CLOUDMGR_RATE_LIMIT="16M")
    command = [PYTHON, str(REPO / "examples" / example), "--index", str(tmp_path / "i.db")]
    if store.remote is None:
        command += ["--root", str(store.root)]
        env.pop("CLOUDMGR_ROOT")  # the choice in code names the store
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "cancel of a queued upload: True (running: False)" in lines
    assert "cancel of a running upload requested: True" in lines
    assert sorted(line for line in lines if line.startswith(("cancelled", "failed"))) == [
        "cancelled: IMG_0049.jpg", "cancelled: clip.mov",
        "failed: IMG_gone.jpg: E_CLOUDMGR_BAD_READ_LOCAL_FILE (after 1 retry questions)"]
    assert "uploaded: 49 of 52" in lines
    assert any(line.startswith("the cloud index holds 49 entries in /Photos/Album")
               for line in lines)
    # One overall bar (tqdm writes it to standard error; without tqdm, log
    # lines), ending with the files done.
    bar = [line for line in result.stderr.replace("\r", "\n").split("\n")
           if line.startswith("album: ")]
    if importlib.util.find_spec("tqdm") is not None:
        assert bar[-1].endswith("49/52 files, 1 failed, 2 cancelled, 0 s left]")
    else:
        assert bar[-1].startswith("album: 49/52 files, ") and "2 cancelled" in bar[-1]


@pytest.mark.parametrize("example", EXAMPLES + ["photo_common.py"])
def test_the_photo_uploaders_leave_threads_retries_and_the_feed_to_the_layer(example):
    tree = ast.parse((REPO / "examples" / example).read_text())
    imported = {alias.name.split(".")[0] for node in ast.walk(tree)
                if isinstance(node, (ast.Import, ast.ImportFrom))
                for alias in (node.names if isinstance(node, ast.Import)
                              else [ast.alias(node.module or "")])}
    assert not imported & {"threading", "concurrent", "_thread", "multiprocessing"}
    called = {node.func.attr for node in ast.walk(tree)
              if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)}
    assert not called & {"changes", "pages", "page", "SetRetry", "Lock"}
    loops = [node for node in ast.walk(tree) if isinstance(node, (ast.For, ast.While))
             and any(isinstance(n, ast.Call) and getattr(n.func, "attr", "") == "result"
                     for n in ast.walk(node))]
    assert not loops  # no loop of its own around a transfer's result
