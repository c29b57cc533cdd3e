"""The README against the module: its example runs and prints what the README shows, every
function name it cites exists, no text says part of the module is still to come, and its test
command is the one .ci/run calls."""

import re
import subprocess
import sys
import pathlib

from ombrel import _core

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()


def section(title):
    start = README.index(f"## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end > 0 else None]


def test_first_number_example_prints_what_the_readme_says():
    text = section("A first number")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    shown = re.search(r"prints `([^`]*)`", text).group(1)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.strip() == shown


def test_repr_example_is_what_the_call_prints():
    # The call and the text of the Result objects convention, each a code span that may wrap.
    found = re.search(r"`repr\((run_symbols\([^`]*\))\)`[^`]*is `(SimOut\([^`]*\))`", README)
    call, shown = (re.sub(r"\s+", " ", g) for g in found.groups())
    assert repr(eval(call, vars(_core))) == shown


def test_every_cited_name_exists():
    cited = set(re.findall(r"`([a-z][a-z0-9]*_[a-z0-9_]+)`", README))
    classes = {"GaussianState", "FockState", "Povm", "SimOut", "ClickOut", "BasisOut", "SymStats"}
    cited |= set(re.findall(r"`([A-Z][A-Za-z]+)`", README)) & classes
    assert len(cited) > 140
    assert sorted(cited - set(_core.__all__)) == []


def test_nothing_is_left_to_build():
    # The whole module is registered, so no line may say that a part of it is still coming.
    stale = re.findall(r"[^\n]*\b(?:being|to be|not yet|as they are) built\b[^\n]*", README,
                       re.I)
    assert stale == []


def test_readme_test_command_is_the_ci_one():
    command = "bash scripts/setup.sh --test && python3 -m pytest"
    assert command in section("Two commands")
    assert command in (ROOT / ".ci" / "run").read_text()
    assert "bash scripts/setup.sh && python3 bench/demo.py" in section("Two commands")


def test_name_count_is_the_module_frame_count():
    # 3 attributes, 286 functions and 7 classes.
    assert "296 names" in README and "286 functions and 7 classes" in README
    assert len(_core.__all__) == 296
