#pragma once

#include <list>
#include <mutex>
#include <set>

#include "KoRobotMemoryBlock.h"

// Carves pieces one after another out of large buffers, like a ring: a
// buffer is rewound and carved again once every piece cut from it has come
// back.
class CKoRobotCircleMemBlockPool : public IKoRobotMemoryBlockPool, public IKoRobotMemoryBlockParent
{
public:
    static bool CreateInstance(IKoRobotMemoryBlockPool** ppPool);

    bool QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock) override;
    void FreeUnuseMemory() override;
    void RecoveryMemBuff(IKoRobotMemoryBlock* pBlock) override;

private:
    struct _SKoMemBuffBlock
    {
        std::mutex m_mutex;
        std::list<CKoRobotMemoryBlock*> m_spareBlocks;
        std::set<CKoRobotMemoryBlock*> m_piecesOut;
        unsigned char* m_pBuffer = nullptr;
        unsigned int m_nCapacity = 0;
        unsigned char* m_pCursor = nullptr;
        unsigned int m_nRemaining = 0;
        bool m_bActive = false;
        // Owns the buffer and is held by every block object carved from it,
        // so the memory stays valid until the last of them is gone, even
        // after the pool itself.
        CKoRobotMemoryBlock::CKoBlockHome* m_pHome = nullptr;

        void Reset();
    };

    CKoRobotCircleMemBlockPool();
    ~CKoRobotCircleMemBlockPool() override;

    bool _Init();
    bool _CreateNewBuffBlock();
    void _DestroyList(std::list<_SKoMemBuffBlock*>& records);

    unsigned int m_nBufferSize;
    std::mutex m_mutex;
    std::list<_SKoMemBuffBlock*> m_activeList;
    std::list<_SKoMemBuffBlock*> m_busyList;
};
