#pragma once

#include <new>

// An object with static storage that a host's call can reach, built when the
// library loads and never destroyed. A host that loaded the library with
// dlopen and calls it from a global's destructor runs that destructor after
// the library's own static destructors: what the call takes (a lock, the
// profile's motor list) must still be there. Wholly inline, like the locks.
template <class T>
class CKoRobotLasting
{
public:
    CKoRobotLasting() { ::new (static_cast<void*>(m_byStorage)) T(); }

    T& Get() noexcept { return *std::launder(reinterpret_cast<T*>(m_byStorage)); }

private:
    CKoRobotLasting(const CKoRobotLasting&) = delete;
    CKoRobotLasting& operator=(const CKoRobotLasting&) = delete;

    alignas(T) unsigned char m_byStorage[sizeof(T)];
};
