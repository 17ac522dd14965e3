#pragma once

// Whether a priority-inheriting mutex can be made here. A kernel without
// priority-inheriting futexes has glibc refuse the protocol, and the kit's
// locks then fall back to plain ones that lend nothing.

#include <pthread.h>

inline bool KoTestMayInheritPriority()
{
    pthread_mutexattr_t sAttr;
    pthread_mutexattr_init(&sAttr);
    pthread_mutex_t sMutex;
    const bool bMay = pthread_mutexattr_setprotocol(&sAttr, PTHREAD_PRIO_INHERIT) == 0 &&
                      pthread_mutex_init(&sMutex, &sAttr) == 0;
    if (bMay)
        pthread_mutex_destroy(&sMutex);
    pthread_mutexattr_destroy(&sAttr);
    return bMay;
}
