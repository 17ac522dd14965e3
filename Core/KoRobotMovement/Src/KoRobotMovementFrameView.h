#pragma once

#include <atomic>

#include "IKoRobotMemoryBlock.h"
#include "IKoUnknown.h"

// A counted view on a range of a received block that keeps the block alive,
// like the kernel's custom block, but one its owner can bind to the next
// frame once nobody else holds it: the frame cutter's views on its stage and
// the transfer's views on a report's payload.
class CKoRobotMovementFrameView : public IKoRobotMemoryBlock
{
public:
    CKoRobotMovementFrameView() : m_pParent(nullptr), m_pData(nullptr), m_nSize(0) {}
    ~CKoRobotMovementFrameView() override { KoRefRelease(&m_pParent); }

    unsigned char* QueryMemory(unsigned int& nSize) override
    {
        nSize = m_nSize;
        return m_pData;
    }
    // Only while the caller holds the one reference.
    void Bind(IKoRobotMemoryBlock* pParent, unsigned char* pData, unsigned int nSize)
    {
        KoRefAdd(pParent);
        KoRefRelease(&m_pParent);
        m_pParent = pParent;
        m_pData = pData;
        m_nSize = nSize;
    }
    // True when the caller's reference is the only one: nobody can take
    // another from it then. Acquire: what a holder that has just let go
    // did with the view comes before it is bound again.
    bool IsOnlyHolder() const { return m_nRefCount.load(std::memory_order_acquire) == 1; }

private:
    IKoRobotMemoryBlock* m_pParent;
    unsigned char* m_pData;
    unsigned int m_nSize;
};
