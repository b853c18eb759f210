"""Each example runs as a user would start it and writes a package that reads back."""

import ast
import importlib.metadata
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from ulmorex_analytics.predictive_models.extended_predictive_model import read_package_zip

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

CASES = [
    ("quickstart", "LOGISTIC_REGRESSION", ["shap_summary.svg"]),
    ("random_forest", "RANDOM_FOREST", ["shap_summary.svg"]),
    ("xgboost_model", "XGB", ["shap_summary.svg", "learning_curves.svg"]),
    ("cox_model", "COX_PH_FITTER", []),
    ("pmml_model", "PMML", []),
    ("scorecard", "EXPERT_SCORE", []),
]


@pytest.mark.parametrize("script, kind, images", CASES)
def test_example_writes_a_readable_package(tmp_path, script, kind, images):
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / f"{script}.py"), str(tmp_path)],
        capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stderr
    assert f"kind:        {kind}" in run.stdout
    package = read_package_zip(tmp_path / f"{script}.zip")
    document = package["document"]["package"]
    assert document["predictive_model_type"] == kind
    assert document["attributes"]
    assert sorted(Path(name).name for name in package["images"]) == sorted(images)
    for content in package["images"].values():
        assert content.lstrip().startswith(b"<?xml") or b"<svg" in content[:500]


def _normalised(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def test_readme_install_line_brings_every_library_the_examples_import():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    line = re.search(r'pip install "\.\[([^\]]*)\]"', (ROOT / "README.md").read_text())
    assert line, "the README names no install line"
    extras = [e.strip() for e in line.group(1).split(",")]
    installed = set()
    for requirement in project["dependencies"] + [r for e in extras for r in project["optional-dependencies"][e]]:
        installed.add(_normalised(re.split(r"[<>=!~\[; ]", requirement)[0]))

    distributions = importlib.metadata.packages_distributions()
    local = {path.stem for path in EXAMPLES.glob("*.py")} | {"ulmorex_analytics"}
    missing = set()
    for script in EXAMPLES.glob("*.py"):
        for node in ast.walk(ast.parse(script.read_text())):
            names = [a.name for a in node.names] if isinstance(node, ast.Import) else []
            if isinstance(node, ast.ImportFrom) and node.level == 0:
                names = [node.module]
            for top in {n.split(".")[0] for n in names} - local - set(sys.stdlib_module_names):
                # the module's own name counts too: the xgboost module comes from xgboost or xgboost-cpu
                provided_by = {_normalised(d) for d in distributions.get(top, [])} | {_normalised(top)}
                if not provided_by & installed:
                    missing.add((script.name, top))
    assert not missing


README = ROOT / "README.md"


def _readme_python_blocks():
    """(heading, code) of each ```python block of the README, with the heading it stands under."""
    blocks, heading, fence, code = [], "", None, []
    for line in README.read_text().splitlines():
        if fence is None and line.startswith("```"):
            fence, code = line[3:].strip(), []
        elif fence is not None and line == "```":
            if fence == "python":
                blocks.append((heading, "\n".join(code)))
            fence = None
        elif fence is not None:
            code.append(line)
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return blocks


def _is_excerpt(code, script):
    """Whether `code` stands in `script` line for line, the whole run indented alike."""
    wanted, lines = code.splitlines(), script.read_text().splitlines()
    for start in range(len(lines) - len(wanted) + 1):
        indent = lines[start][: len(lines[start]) - len(lines[start].lstrip())]
        if all(line == (indent + want if want else "") or (not want and not line.strip())
               for line, want in zip(lines[start:start + len(wanted)], wanted)):
            return True
    return False


README_BLOCKS = _readme_python_blocks()


@pytest.mark.parametrize(
    "heading, code", README_BLOCKS, ids=[f"{i}-{h.split(' (')[0]}" for i, (h, _) in enumerate(README_BLOCKS)]
)
def test_readme_block_is_an_excerpt_of_its_example_or_runs_on_its_own(tmp_path, heading, code):
    named = re.search(r"`examples/(\w+\.py)`", heading)
    if named and _is_excerpt(code, EXAMPLES / named.group(1)):
        return
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    what = f"an excerpt of examples/{named.group(1)} nor" if named else ""
    assert run.returncode == 0, f"the block under {heading!r} is neither {what} runnable on its own:\n{run.stderr}"
