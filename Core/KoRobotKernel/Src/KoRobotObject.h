#pragma once

#include "KoRobotKernelDefine.h"

class CKoRobotObject;

// One class that an archive can rebuild: its identifier text and the
// function that makes an instance. Records form a singly linked list whose
// head is the record registered last.
struct SKoRuntimeClass
{
    const char* szGUID;
    CKoRobotObject* (*pfnCreateObject)();
    void* pReserved;
    SKoRuntimeClass* pNextClass;
};

// Root of every class that can be created from its identifier.
class KO_ROBOT_KERNEL_API CKoRobotObject
{
public:
    CKoRobotObject();
    CKoRobotObject(const CKoRobotObject& other);
    virtual ~CKoRobotObject();
    CKoRobotObject& operator=(const CKoRobotObject& other);

    virtual SKoRuntimeClass* GetRuntimeClass() = 0;

    // Null for a null, empty or unknown text and for a class that cannot be
    // created; the record registered last wins when two share a text.
    static CKoRobotObject* CreateObjectFromGUID(const char* szGUID);

    static SKoRuntimeClass classCKoRobotObject;
};

// A module registers a class by constructing one of these for its record,
// usually as a static object. Registration takes no lock: it must not run
// while another thread registers or creates objects.
class KO_ROBOT_KERNEL_API KO_REG_CLASS
{
public:
    explicit KO_REG_CLASS(SKoRuntimeClass* pClass);
    KO_REG_CLASS& operator=(const KO_REG_CLASS& other);
};
