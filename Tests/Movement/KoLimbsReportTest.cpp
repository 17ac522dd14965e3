// Report slicing for controllers without the seven-joint capability.
static const bool c_bJoint7 = false;
#include "KoLimbsReportSuite.h"
