#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "IKoRobotMemoryBlock.h"

class CKoRobotBlockDepot;

// The block that every pool hands out. A block whose holders have all
// released it (count back to 1, the pool's own reference) goes home to its
// parent instead of being destroyed.
class CKoRobotMemoryBlock final : public IKoRobotMemoryBlock
{
public:
    // Pool time points run on the monotonic clock: a wall-clock step must
    // neither free every waiting block at once nor keep them forever.
    typedef std::chrono::steady_clock::time_point TKoTimePoint;

    // Flag bit 0: the block owns its memory and frees it when destroyed.
    static const unsigned int KO_FLAG_OWNS_MEMORY = 0x1;

    // Shared by a pool and every block object it made, and outliving the pool
    // while any of them lives. Its lock serialises a block's hand-back with
    // the pool detaching its blocks, so that a Release racing with the pool's
    // destruction either finishes its hand-back first or finds no parent.
    // It can also own memory that the blocks point into, which then stays
    // valid until the last of those blocks is gone.
    class CKoBlockHome final : public IKoUnknown
    {
    public:
        static bool CreateInstance(unsigned char* pOwnedMemory, CKoBlockHome** ppHome);
        ~CKoBlockHome() override;

        std::mutex& GetLock() { return m_mutex; }

    private:
        CKoBlockHome();

        std::mutex m_mutex;
        unsigned char* m_pOwnedMemory;
    };

    // pHome may be null (no hand-back to guard); the block holds a reference
    // on it for its whole life.
    CKoRobotMemoryBlock(unsigned int nFlags, IKoRobotMemoryBlockParent* pParent,
                        CKoBlockHome* pHome = nullptr);
    ~CKoRobotMemoryBlock() override;

    CKoRobotMemoryBlock(const CKoRobotMemoryBlock&) = delete;
    CKoRobotMemoryBlock& operator=(const CKoRobotMemoryBlock&) = delete;

    uint32_t Release() override;
    unsigned char* QueryMemory(unsigned int& nSize) override;

    void SetMemData(unsigned char* pMemory, unsigned int nSize);
    bool SetUsedSize(unsigned int nSize)
    {
        if (nSize > m_nCapacity)
            return false;
        m_nUsedSize = nSize;
        return true;
    }
    void ClearResource() { m_nUsedSize = m_nCapacity; }

    // The parent is read and written under the home's lock when the block
    // has a home; pools change it only while they own the block alone or
    // hold that lock. A block of a fixed pool reports no parent once its
    // pool is gone.
    void SetParent(IKoRobotMemoryBlockParent* pParent);
    IKoRobotMemoryBlockParent* GetParent() const;
    void SetOwnerPtr(void* pOwner);
    void* GetOwnerPtr() const { return m_pOwner; }

    void UpdateRecoveryTime();
    TKoTimePoint GetRecoveryTime() const { return m_tRecovery; }

    // The clock of every pool time point (recovery and trim times).
    static TKoTimePoint Now();

    // Whether a block handed to a parent is one of ours.
    static CKoRobotMemoryBlock* FromBlock(IKoRobotMemoryBlock* pBlock);

    unsigned int GetCapacity() const { return m_nCapacity; }

private:
    friend class CKoRobotBlockDepot;

    uint32_t _ReleaseUnguarded();
    uint32_t _ReleaseToDepot();
    // Fixed-pool blocks: the depot they go back to, held for the block's life.
    void _SetDepot(CKoRobotBlockDepot* pDepot);

    unsigned char* m_pMemory;
    unsigned int m_nCapacity;
    unsigned int m_nUsedSize;
    IKoRobotMemoryBlockParent* m_pParent;
    void* m_pOwner;
    unsigned int m_nFlags;
    TKoTimePoint m_tRecovery;
    CKoBlockHome* m_pHome;
    CKoRobotBlockDepot* m_pDepot;
};
