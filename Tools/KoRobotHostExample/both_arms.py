"""Moves both arms with one play: every joint of arm 1 and arm 2 swings by
up to 0.1 rad from where it stands and back, mirrored, in two seconds, each
arm's point i going out in the same slot of one clock. Then it reads both
arms back and prints what each arm took. Start the simulated controller
first, or mind the README's words on a robot: this enables every motor and
moves both arms."""

import numpy as np
import numpy.typing as npt

import korobot

ARMS = (1, 2)  # limb types 1 and 2 are the arms; which side each is on is the controller's numbering
RATE_HZ = 100.0
SECONDS = 2.0

FloatArray = npt.NDArray[np.float64]


def swing(start: FloatArray, sign: float) -> tuple[FloatArray, FloatArray]:
    """Positions and velocities of a swing out and back from start, at rest
    at both ends."""
    t = np.arange(int(SECONDS * RATE_HZ))[:, None] / RATE_HZ
    w = 2.0 * np.pi / (SECONDS - 1.0 / RATE_HZ)  # the last point back at start
    positions = start + sign * 0.05 * (1.0 - np.cos(w * t)) * np.ones_like(start)
    velocities = sign * 0.05 * w * np.sin(w * t) * np.ones_like(start)
    return positions, velocities


def main() -> None:
    with korobot.Machine() as robot:
        # Mirrored: arm 2 swings the other way.
        swings = {arm: swing(robot.get_cur_pv(arm)[0], sign) for arm, sign in zip(ARMS, (1.0, -1.0))}
        # One call, one clock: the arms have the same number of points, and
        # each slot sends both arms' point of that slot.
        results = robot.play({arm: p for arm, (p, _) in swings.items()},
                             velocities={arm: v for arm, (_, v) in swings.items()}, rate_hz=RATE_HZ)
        back = {arm: robot.get_cur_pv(arm)[0] for arm in ARMS}
    for arm in ARMS:
        result = results[arm]
        moved = float(np.max(np.abs(back[arm] - swings[arm][0][0])))
        print(f"arm {arm}: {result.points} points, worst lateness {result.worst_lateness * 1000:.2f} ms, "
              f"{result.late} late; back within {moved:.4f} rad of where it stood")


if __name__ == "__main__":
    main()
