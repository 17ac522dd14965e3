"""The Python examples of Tools/KoRobotHostExample run against the simulated
controller, and the README shows the host example as it is."""

import re

from conftest import SOURCE_DIR, run_python

EXAMPLES = SOURCE_DIR / "Tools" / "KoRobotHostExample"


def _run_file(path, *args, cwd=None):
    code = f"import runpy, sys; sys.argv = {[str(path), *args]!r}; runpy.run_path({str(path)!r}, run_name='__main__')"
    return run_python(code, cwd=cwd)


def test_the_host_example_runs(simulator, tmp_path):
    result = _run_file(EXAMPLES / "host_example.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("arm 1, joint 1: read back ") and lines[-1].startswith("100 points, ")
    assert lines[-1].endswith("; done") and result.stderr == ""


def test_the_plotting_example_writes_a_png(simulator, tmp_path):
    image = tmp_path / "tracking.png"
    result = _run_file(EXAMPLES / "plot_tracking.py", str(image), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {image}\n"
    data = image.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10000


def test_the_readme_shows_each_python_block_as_a_tracked_file_word_for_word():
    readme = (SOURCE_DIR / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```\n", readme, flags=re.S)
    host = (EXAMPLES / "host_example.py").read_text()
    assert blocks == [host], "copy Tools/KoRobotHostExample/host_example.py into README's ```python block again"
