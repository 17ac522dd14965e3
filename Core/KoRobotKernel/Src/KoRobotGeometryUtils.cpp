/*
 * Converts radians to degrees by multiplying by 180/π, so π/2 gives 90.
 */
#include "KoRobotGeometryUtils.h"

namespace KoRobotGeometryUtils
{

float Rad2Angle(float fRadians)
{
    return fRadians * 57.29578f;
}

double Rad2Angle(double dRadians)
{
    return dRadians * 57.29578049044297;
}

} // namespace KoRobotGeometryUtils
