#pragma once

#include "KoRobotKernelDefine.h"

namespace KoRobotGeometryUtils
{

// One multiplication, no folding into a range.
KO_ROBOT_KERNEL_API float Rad2Angle(float fRadians);
KO_ROBOT_KERNEL_API double Rad2Angle(double dRadians);

} // namespace KoRobotGeometryUtils
