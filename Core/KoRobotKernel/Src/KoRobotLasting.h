#pragma once

// An object with static storage that a host's call can reach, built when the
// library loads and never destroyed by a static destructor. A host that
// loaded the library with dlopen and calls it from a global's destructor
// runs that destructor after the library's own static destructors: what the
// call takes (a lock, the profile's motor list) must still be there.
// Wholly inline, like the locks.
//
// Get binds at compile time: a reference to the object, taken as a global's
// initialiser, is set before any initialiser runs.
template <class T>
class CKoRobotLasting
{
public:
    CKoRobotLasting() : m_value() {}
    // Leaves the object as it is: a union member is destroyed only when
    // asked to.
    ~CKoRobotLasting() {}

    constexpr T& Get() noexcept { return m_value; }

private:
    CKoRobotLasting(const CKoRobotLasting&) = delete;
    CKoRobotLasting& operator=(const CKoRobotLasting&) = delete;

    union
    {
        T m_value;
    };
};
