// Report slicing for controllers with the seven-joint capability; the bit is
// process-wide, hence an executable of its own.
static const bool c_bJoint7 = true;
#include "KoLimbsReportSuite.h"
