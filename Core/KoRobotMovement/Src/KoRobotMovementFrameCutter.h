#pragma once

#include <functional>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMovementProtocolDefine.h"

// Cuts whole frames out of a byte stream by the framing settings. It knows
// nothing of sockets: each platform's client feeds it through two functions
// and hands on the frames it delivers, so the same cutting (resynchronising
// on the head marker, bounding the length field) runs on every platform and
// can be tested on plain byte sequences.
class CKoRobotMovementFrameView;

class CKoRobotMovementFrameCutter
{
public:
    // Bytes that can be read now without blocking: above 0 a count, 0 when
    // the peer has closed the stream, below 0 a failure.
    typedef std::function<int()> FnKoAvailable;
    // Reads at most nSize bytes (never more than were reported available):
    // the count read, or 0 or less when the stream failed.
    typedef std::function<int(unsigned char* pBuffer, unsigned int nSize)> FnKoRead;
    // Reads what has arrived, at most nSize bytes, waiting for it as the
    // caller's platform does: the count read, c_nReadIdle when nothing came
    // within the wait, 0 when the peer closed the stream, below that a
    // failure.
    typedef std::function<int(unsigned char* pBuffer, unsigned int nSize)> FnKoReadSome;
    // One whole frame; the block's used size is the frame's size. The cutter
    // keeps its own reference and drops it when the call returns.
    typedef std::function<void(IKoRobotMemoryBlock* pFrame)> FnKoFrame;

    enum EKoCutResult
    {
        eKoCutBroken = -1, // the stream failed, closed or carried a frame that cannot be framed
        eKoCutWait = 0,    // everything available was read: wait until more arrives
        eKoCutMore = 1,    // more bytes are waiting: pump again without waiting
    };

    // What a FnKoReadSome returns when its wait ended with nothing read.
    static constexpr int c_nReadIdle = -2;

    // Largest header the settings may describe.
    static constexpr unsigned int c_nMaxHeaderSize = 100;

    // Every frame is handed on at an address that is a multiple of this:
    // receivers cast a frame's bytes to records of 4-byte fields (joint
    // positions, debug values), the controller's 20-byte header keeps its
    // data aligned as well, and an answer's payload follows a 4-byte code.
    // The stream itself guarantees nothing: after a frame of odd length the
    // next one begins at an odd place in the buffer it was read into.
    static constexpr unsigned int c_nFrameAlign = 4;

    // The pool is not counted: its owner outlives the cutter.
    explicit CKoRobotMovementFrameCutter(IKoRobotMemoryBlockPool* pPool);
    ~CKoRobotMovementFrameCutter();
    CKoRobotMovementFrameCutter(const CKoRobotMovementFrameCutter&) = delete;
    CKoRobotMovementFrameCutter& operator=(const CKoRobotMovementFrameCutter&) = delete;

    // The pool that frames are read into (not counted). Drops buffered bytes
    // and gives the stage back to the old pool; null lets go of the pool.
    void SetPool(IKoRobotMemoryBlockPool* pPool);

    // Whether settings can cut anything: a length field of 1 to 4 bytes, a
    // header of at most c_nMaxHeaderSize bytes that holds the head marker.
    static bool IsValidProtocol(const SKoProtocolInfo& sInfo);

    // Takes new settings and drops what was buffered; false (and nothing
    // changed) for settings that IsValidProtocol refuses.
    bool SetProtocol(const SKoProtocolInfo& sInfo);
    // Drops buffered bytes and a frame in progress.
    void Reset();

    // One pass: asks how many bytes are available, reads them, and delivers
    // every frame completed by them, in stream order.
    EKoCutResult Pump(const FnKoAvailable& fnAvailable, const FnKoRead& fnRead, const FnKoFrame& fnFrame);
    // One read of whatever has arrived, into all the room there is, then
    // every frame completed by it, in stream order: one system call per
    // wake-up where Pump pays two (asking, then reading). eKoCutMore when
    // the read filled the room (more may be waiting), eKoCutWait when it did
    // not or nothing came.
    EKoCutResult Feed(const FnKoReadSome& fnRead, const FnKoFrame& fnFrame);

    // Bytes that were dropped while looking for a head marker, and frames
    // skipped because no block could be had for them (for the log and tests).
    unsigned long long GetDroppedBytes() const { return m_nDroppedBytes; }
    unsigned long long GetSkippedFrames() const { return m_nSkippedFrames; }

private:
    // Small frames arrive many to one read; this much is read at a time and
    // cut in memory. Bytes of a large body beyond it are read straight into
    // the frame's block.
    static constexpr unsigned int c_nStageSize = 64 * 1024;
    // The rest of a frame at least this large is read into its block
    // without passing through the stage.
    static constexpr unsigned int c_nDirectReadSize = 4 * 1024;

    // Reads at most nAvailable bytes by fnRead and cuts them: the count read,
    // or a result of fnRead that is not a count (0 or less).
    int _ReadAndCut(unsigned int nAvailable, const FnKoRead& fnRead, const FnKoFrame& fnFrame, unsigned int& nWant);
    bool _CutStaged(const FnKoFrame& fnFrame);
    // Hands on a frame that lies whole in the stage as a view on the stage's
    // block, without copying it; a frame that begins off the alignment is
    // first moved back onto it, over bytes already cut. False (nothing
    // consumed) when no view could be had, or the frame cannot be moved
    // because a receiver keeps bytes of the stage: it is then copied into
    // a block of its own.
    bool _DeliverStaged(unsigned int nFrameSize, const FnKoFrame& fnFrame);
    // Moves the bytes not yet cut to the front of a stage nobody else holds:
    // a fresh block when a frame handed on from the current one was kept.
    void _ReplaceStage();
    bool _StartFrame(const FnKoFrame& fnFrame);
    void _FinishFrame(const FnKoFrame& fnFrame);
    void _Consume(unsigned int nCount);
    bool _IsHeadAt(const unsigned char* p) const;
    // Position of the first whole head marker in p[nFrom, nSize), or nSize.
    unsigned int _FindHead(const unsigned char* p, unsigned int nFrom, unsigned int nSize) const;

    // Benchmarks compare moving a frame onto the alignment with copying it
    // into a block of its own.
    friend class CKoRobotMovementFrameCutterProbe;

    IKoRobotMemoryBlockPool* m_pPool;
    SKoProtocolInfo m_sProtocolInfo;
    unsigned int m_nHeaderSize;
    // The usual four-byte marker as one word, compared in one step.
    uint32_t m_nHeadWord;

    // The stage is a pooled block when the pool gives one: frames that lie
    // whole in it are handed on as views on it instead of copies. Once a
    // receiver kept such a view, the block is its as well and the cutter
    // never writes into it again: it moves to a fresh one. Without a pool
    // block the cutter's own array is the stage and every frame is copied.
    unsigned char* m_pOwnStage;
    IKoRobotMemoryBlock* m_pStageBlock;
    bool m_bStageShared;
    CKoRobotMovementFrameView* m_pSpareView;
    unsigned char* m_pStage;
    unsigned int m_nStageBegin;
    unsigned int m_nStageEnd;
    // Whether a frame off the alignment is moved within the stage (else it
    // is copied into a block of its own).
    bool m_bAlignInStage;

    // The frame being filled: its block and memory, the bytes it holds and
    // its total size. m_nSkipRemain counts the bytes of a frame that is read
    // into nothing because no block could be had for it.
    IKoRobotMemoryBlock* m_pBlock;
    unsigned char* m_pFrame;
    unsigned int m_nFrameHave;
    unsigned int m_nFrameSize;
    unsigned int m_nSkipRemain;

    unsigned long long m_nDroppedBytes;
    unsigned long long m_nSkippedFrames;
};
