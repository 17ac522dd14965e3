/*
 * Checks and applies a Python Machine's controller choice. Check turns the address and port
 * arguments into an SKoPyController, raising TypeError or ValueError on bad input. Apply later
 * hands that choice to the movement library and returns any reason the start must stop.
 */
#include "KoPyAddress.h"

#include <arpa/inet.h>

#include "KoPyArgs.h"
#include "KoRobotMovement.h"

namespace py = pybind11;

SKoPyController KoPyAddress::Check(py::handle address, py::handle port)
{
    SKoPyController sController;
    // The port is looked at first, so that a port given without an address gets its own error,
    // which echoes the port.
    if (!port.is_none())
    {
        if (address.is_none())
            throw py::value_error("port needs address: name the controller's address too, e.g. "
                                  "Machine(address=\"192.168.1.10\", port=" +
                                  py::str(port).cast<std::string>() + ")");
        sController.nPort = static_cast<unsigned int>(KoPyArgs::Int(port, "port", 1, 65535));
    }
    // Unnamed: nPort is still 0 here, because a port without an address has already thrown.
    if (address.is_none())
        return sController;
    if (!py::isinstance<py::str>(address))
        throw py::type_error(std::string("address takes a str such as \"192.168.1.10\", got ") +
                             Py_TYPE(address.ptr())->tp_name);
    sController.strAddress = address.cast<std::string>();
    // The movement library's own rule: inet_pton's dotted IPv4, nothing
    // more (no host name, no port; that is port=).
    in_addr sAddress;
    if (sController.strAddress.find('\0') != std::string::npos ||
        inet_pton(AF_INET, sController.strAddress.c_str(), &sAddress) != 1)
        throw py::value_error("address must be a dotted IPv4 address such as \"192.168.1.10\" (no host name; "
                              "the port goes in port=), got " + py::repr(address).cast<std::string>());
    sController.bNamed = true;
    return sController;
}

std::string KoPyAddress::Apply(const SKoPyController& sController)
{
    // An unnamed choice passes nullptr and 0, which drops whatever address an earlier machine
    // named.
    const int nSet = sController.bNamed
                         ? KoRobotMovementSetControllerAddress(sController.strAddress.c_str(), sController.nPort)
                         : KoRobotMovementSetControllerAddress(nullptr, 0);
    if (nSet != 0)
        return "the kit refused address " + sController.strAddress + " (code " + std::to_string(nSet) + ")";
    char szSource[128] = {};
    // A non-zero result leaves its explanation in the zero-initialised szSource, which becomes the
    // returned reason.
    if (KoRobotMovementGetControllerAddress(nullptr, nullptr, szSource) != 0)
        return szSource;
    return std::string();
}
