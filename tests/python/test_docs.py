"""The ```python blocks of the README and of docs/*.md run as they stand, each
on its own, as a reader would paste it."""
import pathlib
import re
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = ["README.md"] + sorted(str(path.relative_to(ROOT)) for path in (ROOT / "docs").glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks(page):
    """The (first line, source) of every ```python block of `page`."""
    text = (ROOT / page).read_text(encoding="utf-8")
    return [(text.count("\n", 0, match.start()) + 1, match.group(1))
            for match in BLOCK.finditer(text)]


# Blocks that were fragments (a progress callback of no solver, a Dask solve of
# arrays never made, a cluster at a made-up address) failed here.
@pytest.mark.parametrize("page", [page for page in PAGES if python_blocks(page)])
def test_python_blocks_run(page, monkeypatch, tmp_path):
    pytest.importorskip("scipy")
    pytest.importorskip("dask.distributed")
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for line, source in python_blocks(page):
            exec(compile(source, "{} (block at line {})".format(page, line), "exec"),
                 {"__name__": "__main__"})


def test_blocks_are_found():
    # A fence the pattern misses would leave a block untested.
    for page in PAGES:
        text = (ROOT / page).read_text(encoding="utf-8")
        assert len(python_blocks(page)) == text.count("```python"), page
