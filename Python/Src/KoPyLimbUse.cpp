/*
 * Keeps a process-wide registry of limb uses (motions or streams) so that no two uses hold the
 * same limb, and lets stop, release, exit or an emergency stop end them. Take registers a use only
 * after checking it for overlap under the registry mutex. A pacing thread waits for slots with
 * WaitSlot, brackets each push with BeginPush/EndPush and ends with Close, which sends EndPV to
 * the opened limbs and then removes the use. Cancel records the first reason and wakes waiters,
 * and it closes an idle stream on a thread of its own. EndMachine and EndLimb cancel the matching
 * uses and wait for them, within one bound, with the GIL released.
 */
#include "KoPyLimbUse.h"

#include <algorithm>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "KoPyGil.h"

namespace
{

using Clock = CKoPyLimbUse::Clock;

// The limbs in use. Never freed, and made anew in a child of fork: a
// detached pacing thread may still finish a use while static destructors
// run, and a child has none of its parent's threads.
struct SKoPyUses
{
    // Guards vetUses only; each use's own state is under its m_mutex.
    std::mutex mutex;
    std::vector<std::shared_ptr<CKoPyLimbUse>> vetUses;
};
SKoPyUses* g_pUses = new SKoPyUses;

void _BeforeFork()
{
    // Held across fork, so no other thread is in the middle of changing the registry at the moment
    // of the fork.
    g_pUses->mutex.lock();
}

void _AfterForkInParent()
{
    g_pUses->mutex.unlock();
}

// The child's copy of the mutex is still locked, so the old registry is abandoned rather than
// unlocked.
void _AfterForkInChild()
{
    // The parent's uses stay with the parent: their threads are not here.
    g_pUses = new SKoPyUses;
}

// Registered during static initialisation; the constructor touches g_nAtFork so that the variable
// stays referenced.
const int g_nAtFork = pthread_atfork(_BeforeFork, _AfterForkInParent, _AfterForkInChild);

// nLimb 0 matches any limb and a null pMachine matches any machine: _Find(m, 0) gives all of m's
// uses, and _Find(nullptr, 3) gives every use holding limb 3. The shared_ptr copies keep the uses
// alive after the lock drops, even if Finish removes them.
std::vector<std::shared_ptr<CKoPyLimbUse>> _Find(const void* pMachine, int nLimb)
{
    std::vector<std::shared_ptr<CKoPyLimbUse>> vetFound;
    std::lock_guard<std::mutex> lock(g_pUses->mutex);
    for (const std::shared_ptr<CKoPyLimbUse>& pUse : g_pUses->vetUses)
    {
        const std::vector<unsigned char>& vetLimbs = pUse->Limbs();
        const bool bLimb = nLimb == 0 || std::find(vetLimbs.begin(), vetLimbs.end(), nLimb) != vetLimbs.end();
        if (bLimb && (pMachine == nullptr || pUse->Machine() == pMachine))
            vetFound.push_back(pUse);
    }
    return vetFound;
}

void _End(const std::vector<std::shared_ptr<CKoPyLimbUse>>& vetUses, EKoPyEnd eWhy, int nLimb)
{
    if (vetUses.empty())
        return;
    CKoPyGilRelease release;
    // All uses are cancelled first and only then waited on, so they wind down in parallel.
    for (const std::shared_ptr<CKoPyLimbUse>& pUse : vetUses)
        pUse->Cancel(eWhy, nLimb);
    // A single deadline is shared by all the waits, so the total wait is bounded by c_tEndBound; a
    // use still unfinished by then is left running.
    const Clock::time_point tUntil = Clock::now() + CKoPyLimbUse::c_tEndBound;
    for (const std::shared_ptr<CKoPyLimbUse>& pUse : vetUses)
        pUse->WaitFinished(tUntil);
}

}  // namespace

CKoPyLimbUse::CKoPyLimbUse(const void* pMachine, IKoQMRobotMachineApp* pApp, std::vector<unsigned char> vetLimbs,
                           bool bStream)
    : m_pMachine(pMachine),
      m_pApp(pApp),
      m_vetLimbs(std::move(vetLimbs)),
      m_bStream(bStream),
      m_nPid(getpid()),
      m_eWhy(EKoPyEnd::None),
      m_nWhyLimb(0),
      m_nOpened(0),
      m_nPushing(0),
      m_bEnding(false),
      m_bFinished(false)
{
    (void)g_nAtFork;
}

std::shared_ptr<CKoPyLimbUse> CKoPyLimbUse::Take(const void* pMachine, IKoQMRobotMachineApp* pApp,
                                                 std::vector<unsigned char> vetLimbs, bool bStream)
{
    // Built before the lock is taken; if an overlap throws, the new use is freed without ever
    // being registered.
    std::shared_ptr<CKoPyLimbUse> pUse = std::make_shared<CKoPyLimbUse>(pMachine, pApp, std::move(vetLimbs), bStream);
    std::lock_guard<std::mutex> lock(g_pUses->mutex);
    // Every limb of the new use is compared with every registered use, of any machine: a new {1,2}
    // against a running {2,5} throws "limb 2 is busy".
    for (const std::shared_ptr<CKoPyLimbUse>& pOther : g_pUses->vetUses)
    {
        for (unsigned char byLimb : pUse->m_vetLimbs)
        {
            if (std::find(pOther->m_vetLimbs.begin(), pOther->m_vetLimbs.end(), byLimb) != pOther->m_vetLimbs.end())
                throw std::runtime_error("limb " + std::to_string(byLimb) + " is busy: a " +
                                         (pOther->m_bStream ? "stream" : "motion") +
                                         " is running on it; stop it or wait for its end first");
        }
    }
    g_pUses->vetUses.push_back(pUse);
    return pUse;
}

void CKoPyLimbUse::EndMachine(const void* pMachine, EKoPyEnd eWhy)
{
    _End(_Find(pMachine, 0), eWhy, 0);
}

void CKoPyLimbUse::EndLimb(unsigned char byLimb)
{
    // Ends the uses of every machine that hold this limb.
    _End(_Find(nullptr, byLimb), EKoPyEnd::EmergencyStop, byLimb);
}

bool CKoPyLimbUse::Here() const
{
    // False in a fork child for a use taken in the parent, because the pid is the one captured at
    // construction.
    return m_nPid == getpid();
}

void CKoPyLimbUse::Opened(size_t nLimbs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nOpened = nLimbs;
}

void CKoPyLimbUse::Cancel(EKoPyEnd eWhy, int nLimb)
{
    bool bClose = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first reason wins: a later Stop does not overwrite an EmergencyStop already
        // recorded.
        if (m_eWhy == EKoPyEnd::None)
        {
            m_eWhy = eWhy;
            m_nWhyLimb = nLimb;
        }
        // Only a stream with no push in flight and no end under way is closed here; otherwise the
        // pusher sees the reason through EndPush and closes the use itself.
        bClose = m_bStream && m_nPushing == 0 && !m_bEnding;
    }
    // Notified after the lock is dropped, waking WaitSlot and WaitFinished.
    m_cv.notify_all();
    if (!bClose)
        return;
    // A thread of its own sends the stream's EndPV: the canceller (a stop)
    // waits for it only as long as its bound.
    std::shared_ptr<CKoPyLimbUse> pSelf = shared_from_this();
    try
    {
        // pSelf keeps the use alive for the detached thread; the code from EndPV is discarded.
        std::thread([pSelf] {
            int nCode = 0;
            pSelf->Close(nCode);
        }).detach();
    }
    catch (const std::system_error&)
    {
        // If no thread can be started, the use is closed on the cancelling thread itself.
        int nCode = 0;
        Close(nCode);
    }
}

EKoPyEnd CKoPyLimbUse::Why() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eWhy;
}

std::string CKoPyLimbUse::WhyText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_eWhy)
    {
    case EKoPyEnd::None:
        return "";
    case EKoPyEnd::Own:
        return "its own stop() ended it";
    case EKoPyEnd::Interrupt:
        return "Ctrl-C (KeyboardInterrupt) ended it";
    case EKoPyEnd::Stop:
        return "Machine.stop() ended it";
    case EKoPyEnd::EmergencyStop:
        return "an emergency stop of limb " + std::to_string(m_nWhyLimb) + " ended it";
    case EKoPyEnd::Release:
        return "its Machine was released";
    case EKoPyEnd::Exit:
        return "the interpreter's exit ended it";
    }
    return "";
}

bool CKoPyLimbUse::WaitSlot(Clock::time_point tSlot)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        // Returns true once the use is cancelled, and false once the slot time is reached.
        if (m_eWhy != EKoPyEnd::None)
            return true;
        const Clock::time_point tNow = Clock::now();
        if (tNow >= tSlot)
            return false;
        // An hour at most at a time: a slot that saturated to the end of
        // the clock is no deadline the condition variable must convert.
        m_cv.wait_until(lock, tSlot - tNow > std::chrono::hours(1) ? tNow + std::chrono::hours(1) : tSlot);
    }
}

bool CKoPyLimbUse::BeginPush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Refuses once the use is cancelled or ending, so no push starts after EndPV.
    if (m_eWhy != EKoPyEnd::None || m_bEnding)
        return false;
    ++m_nPushing;
    return true;
}

bool CKoPyLimbUse::EndPush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nPushing;
    // True tells the last pusher that a cancel came in while it pushed, so it must close the use.
    return m_nPushing == 0 && m_eWhy != EKoPyEnd::None && !m_bEnding;
}

bool CKoPyLimbUse::SendEnd(int& nCode)
{
    nCode = 0;
    size_t nOpened = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_bEnding makes SendEnd happen only once: a second Close returns false and does not
        // Finish again.
        if (m_bEnding)
            return false;
        m_bEnding = true;
        nOpened = m_nOpened;
    }
    // Only the first m_nOpened limbs get EndPV, and the first nonzero code is kept: codes 0, -7,
    // -6 give -7.
    for (size_t i = 0; i < nOpened; ++i)
    {
        const int nEnd = m_pApp->EndPV(m_vetLimbs[i], false);
        if (nCode == 0)
            nCode = nEnd;
    }
    return true;
}

void CKoPyLimbUse::Finish()
{
    {
        std::lock_guard<std::mutex> lock(g_pUses->mutex);
        std::vector<std::shared_ptr<CKoPyLimbUse>>& vetUses = g_pUses->vetUses;
        vetUses.erase(std::remove_if(vetUses.begin(), vetUses.end(),
                                     [this](const std::shared_ptr<CKoPyLimbUse>& pUse) { return pUse.get() == this; }),
                      vetUses.end());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set only after the use is removed, so a woken waiter already finds its limbs free for
        // Take.
        m_bFinished = true;
    }
    m_cv.notify_all();
}

bool CKoPyLimbUse::Close(int& nCode)
{
    if (!SendEnd(nCode))
        return false;
    Finish();
    return true;
}

bool CKoPyLimbUse::WaitFinished(Clock::time_point tUntil)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false when tUntil passes before the use finishes.
    return m_cv.wait_until(lock, tUntil, [this] { return m_bFinished; });
}

bool CKoPyLimbUse::Finished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFinished;
}
