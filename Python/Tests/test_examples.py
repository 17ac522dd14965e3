"""The Python examples of Tools/KoRobotHostExample run against the simulated
controller, and the README shows the host example as it is."""

import re
import runpy

import numpy as np
import pytest
from PIL import Image

from conftest import SOURCE_DIR, Simulator, run_python

EXAMPLES = SOURCE_DIR / "Tools" / "KoRobotHostExample"


def _run_file(path, *args, cwd=None):
    code = f"import runpy, sys; sys.argv = {[str(path), *args]!r}; runpy.run_path({str(path)!r}, run_name='__main__')"
    return run_python(code, cwd=cwd)


def _stream_frames(sim):
    """(sub-command, group) of each BeginPV (204), PushPV (201) and EndPV
    (205) the simulator received, in order; arm i's frames carry group i."""
    found = [re.search(r" cmd 1 sub (\d+) .* group (\d+) ", f) for f in sim.frames()]
    return [(int(m.group(1)), int(m.group(2))) for m in found if m and m.group(1) in ("201", "204", "205")]


def test_the_host_example_runs(tmp_path):
    sim = Simulator(tmp_path, verbose=True)
    try:
        result = _run_file(EXAMPLES / "host_example.py", cwd=tmp_path)
    finally:
        sim.close()
    assert result.returncode == 0, result.stderr
    # play's stream, then the loop's, each of 100 points and closed.
    assert _stream_frames(sim) == 2 * ([(204, 1)] + [(201, 1)] * 100 + [(205, 1)])
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and lines[0].startswith("arm 1, joint 1: read back ") and " rad, last report " in lines[0]
    assert lines[1].startswith("play: 100 points, ") and lines[2].startswith("own loop: 100 points, ")
    assert lines[-1].endswith("; done") and result.stderr == ""
    # Reports came during the two seconds of motion.
    assert "last report none" not in lines[0]


def test_both_arms_move_with_one_play(tmp_path):
    sim = Simulator(tmp_path, verbose=True)
    try:
        result = _run_file(EXAMPLES / "both_arms.py", cwd=tmp_path)
    finally:
        sim.close()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["arm 1", "arm 2"], result.stdout
    for line in lines:
        assert ": 200 points, " in line, line
        moved = float(re.search(r"back within ([0-9.]+) rad", line).group(1))
        assert moved < 0.01, line  # each arm's swing ends where it stood
    # Each slot sends both arms' point: the points go out in pairs, one of
    # each arm, and both streams are closed.
    stream = _stream_frames(sim)
    points = [group for sub, group in stream if sub == 201]
    assert len(points) == 400 and all(sorted(points[i:i + 2]) == [1, 2] for i in range(0, 400, 2)), points
    assert sorted(group for sub, group in stream if sub == 204) == [1, 2]  # BeginPV
    assert sorted(group for sub, group in stream if sub == 205) == [1, 2]  # EndPV


def _longest_white_run(image, axis):
    white = (np.asarray(image.convert("L")) >= 250).all(axis=axis)
    best = run = 0
    for w in white:
        run = run + 1 if w else 0
        best = max(best, run)
    return best / len(white)


def test_the_plotting_example_writes_a_png_with_no_empty_band(simulator, tmp_path):
    image = tmp_path / "tracking.png"
    result = _run_file(EXAMPLES / "plot_tracking.py", str(image), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == f"wrote {image}" and len(lines) == 2, result.stdout
    lag_ms = float(re.fullmatch(r"arm 1: lag (-?[0-9.]+) ms, worst tracking error [0-9.]+ mrad", lines[0]).group(1))
    # Reports tell where the arm was when they left the controller, a little
    # after it was sent there: the lag is positive and well under the
    # 20 ms between two reports.
    assert 0.0 <= lag_ms < 20.0, lines[0]
    with Image.open(image) as png:
        assert png.format == "PNG" and png.width >= 600 and png.height >= 800
        # No row or column of the picture is white for more than 3 % of it:
        # the panels fill the figure, under the title and along the edges.
        assert _longest_white_run(png, axis=1) < 0.03 and _longest_white_run(png, axis=0) < 0.03


@pytest.mark.parametrize("shift", [0.0, 0.0125, 0.04, -0.02])
def test_the_plotting_example_finds_a_known_lag(shift):
    example = runpy.run_path(str(EXAMPLES / "plot_tracking.py"), run_name="plot_tracking")
    slots = np.arange(400) / 200.0
    swing = np.column_stack([np.sin(np.pi * slots / 2.0) ** 2, -0.5 * np.sin(np.pi * slots / 2.0) ** 2])
    times = np.arange(-0.05, 2.1, 0.02)  # reports every 20 ms, some before and after the motion
    reported = example["commanded_at"](times - shift, slots, swing)
    assert example["lag_of"](times, reported, slots, swing) == pytest.approx(shift, abs=0.0006)
    # Outside the slots the arm holds the first and the last point.
    held = example["commanded_at"](np.array([-1.0, 10.0]), slots, swing)
    assert held.tolist() == [swing[0].tolist(), swing[-1].tolist()]


def test_the_readme_shows_each_python_block_as_a_tracked_file_word_for_word():
    readme = (SOURCE_DIR / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```\n", readme, flags=re.S)
    host = (EXAMPLES / "host_example.py").read_text()
    assert blocks == [host], "copy Tools/KoRobotHostExample/host_example.py into README's ```python block again"
