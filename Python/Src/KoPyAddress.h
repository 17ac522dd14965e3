#pragma once

#include <string>

#include <pybind11/pybind11.h>

// Machine(address=..., port=...): the controller a machine's starts reach.
// The movement library keeps one choice per process; each start of a
// machine names its own (or drops the one an earlier machine named), so
// that a machine without an address reaches what KOROBOT_CONTROLLER_ADDRESS
// or the built-in address gives.
struct SKoPyController
{
    bool bNamed = false;  // address= was given
    std::string strAddress;
    unsigned int nPort = 0;  // 0: 8088
};

namespace KoPyAddress
{
// The constructor's arguments, checked before anything else: ValueError
// for an address that is no dotted IPv4 text or a port outside 1 to 65535
// (or a port without an address), TypeError for other types.
SKoPyController Check(pybind11::handle address, pybind11::handle port);
// Before a start, without the GIL: names the controller to the movement
// library and asks what the start will reach. Empty, or why the start must
// not go on (KOROBOT_CONTROLLER_ADDRESS holds a refused text).
std::string Apply(const SKoPyController& sController);
}  // namespace KoPyAddress
