#pragma once

#include <cstddef>
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "IKoQMRobotMachineApp.h"

// One limb's trajectory as a motion sends it: one float64 copy of each array
// the host gave, row after row. An array left out keeps nothing (its values
// are zeros), and the kit's points (four doubles a value) are made one row at
// a time, just before that row goes out: a trajectory costs its own size
// once, not five times over.
struct SKoPyTrajectory
{
    unsigned char byLimb = 0;
    size_t nPoints = 0;
    size_t nJoints = 0;
    // nPoints x nJoints values each, not initialised before the copy fills
    // them: zeroing first would touch every page once more.
    std::unique_ptr<double[]> pPositions;
    std::unique_ptr<double[]> pVelocities;     // null: zeros
    std::unique_ptr<double[]> pAccelerations;  // null: zeros

    // Point i into pRow, which holds nJoints entries.
    void Row(size_t i, SKoQMRobotJointTrajectoryPoint* pRow) const;
};

namespace KoPyTrajectory
{
// The host's array as numpy sees it, checked without copying: numbers only
// (TypeError for text, bytes, bools, complex numbers, objects that are no
// real numbers and masked arrays, whose masked values would go out), and
// two dimensions (ValueError).
pybind11::array Array(pybind11::handle values, const char* szName);
// The one copy: float64 rows, checked finite on the way
// (ValueError naming the first NaN or infinity). A float64 array is copied
// from the buffer it exports with the GIL released; any other is cast by
// numpy a slice at a time, the GIL let go between slices, so that no step
// keeps other threads out for more than a few milliseconds.
std::unique_ptr<double[]> Copy(const pybind11::array& array, const char* szName);
}  // namespace KoPyTrajectory
