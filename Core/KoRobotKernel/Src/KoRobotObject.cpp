#include "KoRobotObject.h"

#include <cstring>

SKoRuntimeClass CKoRobotObject::classCKoRobotObject = {"00000000-0000-0000-0000-000000000000", nullptr, nullptr,
                                                       nullptr};

namespace
{

// Constant-initialised, so that registrations made by static objects of
// other modules find the root in place whatever the order of start-up.
SKoRuntimeClass* g_pHeadClass = &CKoRobotObject::classCKoRobotObject;

} // namespace

CKoRobotObject::CKoRobotObject()
{
}

CKoRobotObject::CKoRobotObject(const CKoRobotObject& /*other*/)
{
}

CKoRobotObject::~CKoRobotObject()
{
}

CKoRobotObject& CKoRobotObject::operator=(const CKoRobotObject& /*other*/)
{
    return *this;
}

CKoRobotObject* CKoRobotObject::CreateObjectFromGUID(const char* szGUID)
{
    if (szGUID == nullptr || szGUID[0] == '\0')
        return nullptr;
    for (SKoRuntimeClass* pClass = g_pHeadClass; pClass != nullptr; pClass = pClass->pNextClass)
    {
        if (pClass->szGUID != nullptr && std::strcmp(pClass->szGUID, szGUID) == 0)
            return pClass->pfnCreateObject != nullptr ? pClass->pfnCreateObject() : nullptr;
    }
    return nullptr;
}

KO_REG_CLASS::KO_REG_CLASS(SKoRuntimeClass* pClass)
{
    if (pClass == nullptr)
        return;
    // Linking a record that is already in the list would point it at itself
    // (or cut the list short) and make every later lookup loop forever.
    for (const SKoRuntimeClass* p = g_pHeadClass; p != nullptr; p = p->pNextClass)
    {
        if (p == pClass)
            return;
    }
    pClass->pNextClass = g_pHeadClass;
    g_pHeadClass = pClass;
}

KO_REG_CLASS& KO_REG_CLASS::operator=(const KO_REG_CLASS& /*other*/)
{
    return *this;
}
