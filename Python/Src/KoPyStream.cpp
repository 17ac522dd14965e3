#include "KoPyStream.h"

#include <optional>
#include <stdexcept>

#include "KoPyArgs.h"
#include "KoPyErrors.h"
#include "KoPyGil.h"
#include "KoPyMachine.h"
#include "KoPyMotion.h"

namespace py = pybind11;

namespace
{

// Closes the stream (EndPV) with the GIL let go; false when another thread
// closes it.
bool _Close(CKoPyLimbUse& use, int& nCode)
{
    CKoPyGilRelease release;
    return use.Close(nCode);
}

}  // namespace

CKoPyStream::CKoPyStream(py::object machine, unsigned char byLimb, int nCount)
    : m_machine(std::move(machine)), m_byLimb(byLimb), m_nCount(nCount), m_nSent(0), m_bEntered(false)
{
}

CKoPyStream::~CKoPyStream()
{
    // Entered by hand and dropped without __exit__: the stream still closes.
    if (m_pUse && m_pUse->Here() && !m_pUse->Finished())
    {
        int nCode = 0;
        _Close(*m_pUse, nCode);
    }
}

std::string CKoPyStream::Repr() const
{
    return "<korobot.Stream limb " + std::to_string(m_byLimb) + ", " + std::to_string(m_nSent) + " of " +
           std::to_string(m_nCount) + " points sent" + (m_pUse ? ", open" : "") + ">";
}

void CKoPyStream::_RaiseEnded(const CKoPyLimbUse& use) const
{
    try
    {
        KoPyErrors::Raise(("PushPV (point " + std::to_string(m_nSent) + ")").c_str(), -7);
    }
    catch (py::error_already_set& error)
    {
        const std::string strWhy = use.WhyText();
        KoPyMotion::Annotate(error.value(), m_nSent, py::none(),
                             "the stream was closed after " + std::to_string(m_nSent) + " points" +
                                 (strWhy.empty() ? std::string() : ": " + strWhy));
        throw;
    }
}

py::object CKoPyStream::Enter(py::object self)
{
    CKoPyStream& stream = self.cast<CKoPyStream&>();
    if (stream.m_bEntered)
        throw std::runtime_error("a stream is entered once; Machine.stream makes a new one");
    CKoPyMachine& machine = stream.m_machine.cast<CKoPyMachine&>();
    machine.RaisePending();
    IKoQMRobotMachineApp* pApp = machine.App();
    std::shared_ptr<CKoPyLimbUse> pUse = CKoPyLimbUse::Take(&machine, pApp, {stream.m_byLimb}, true);
    stream.m_bEntered = true;
    // BeginPV counts as a push: a stop meanwhile closes the stream after it.
    pUse->BeginPush();
    const int nBegin = [&] {
        CKoPyGilRelease release;
        const int nCode = pApp->BeginPV(stream.m_byLimb, stream.m_nCount);
        if (nCode == 0)
            pUse->Opened(1);
        return nCode;
    }();
    const bool bEnded = pUse->EndPush();
    if (nBegin != 0 || bEnded)
    {
        int nEnd = 0;
        _Close(*pUse, nEnd);
        machine.Check("BeginPV", nBegin);
        stream._RaiseEnded(*pUse);
    }
    stream.m_pUse = std::move(pUse);
    return self;
}

bool CKoPyStream::Exit(py::handle type, py::handle, py::handle)
{
    std::shared_ptr<CKoPyLimbUse> pUse = std::move(m_pUse);
    // A child of fork leaves its parent's stream to the parent.
    if (!pUse || !pUse->Here())
        return false;
    // A Ctrl-C that came while a push waited for the controller is still
    // pending here, behind the push's own error: it counts as one that left
    // the block, and is raised from here.
    std::optional<py::error_already_set> pending;
    if (PyErr_CheckSignals() != 0)
        pending.emplace();
    if (pending || (!type.is_none() && PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt)))
    {
        // Ctrl-C stops the robot: as a stop does, the EndPV goes out from a
        // thread of its own and is waited for only a short bound, so that a
        // controller that does not answer holds the interrupt for no 5 s.
        // The limb stays busy until that EndPV went out.
        pUse->Cancel(EKoPyEnd::Interrupt);
        {
            CKoPyGilRelease release;
            pUse->WaitFinished(CKoPyLimbUse::Clock::now() + CKoPyLimbUse::c_tEndBound);
        }
        if (pending)
            throw *pending;
        return false;
    }
    int nCode = 0;
    const bool bSent = _Close(*pUse, nCode);
    // What the block raised counts, not the EndPV after it.
    if (bSent && type.is_none())
        KoPyErrors::Check("EndPV", nCode);
    return false;
}

void CKoPyStream::Push(py::handle positions, py::handle velocities, py::handle accelerations, py::handle raw)
{
    if (!m_pUse)
        throw std::runtime_error(m_bEntered ? "the stream's with block has ended: push inside it"
                                            : "push inside the stream's with block: with robot.stream(limb, "
                                              "count) as stream: stream.push(...)");
    if (!m_pUse->Here())
        throw std::runtime_error("this stream is the parent process's: a child of fork starts a machine of its own");
    const py::bool_ bRaw(KoPyArgs::Bool(raw, "raw"));
    std::shared_ptr<CKoPyLimbUse> pUse = m_pUse;
    if (!pUse->BeginPush())
        _RaiseEnded(*pUse);
    bool bEnded = false;
    try
    {
        m_machine.attr("push_pv")(m_byLimb, m_nSent, positions, velocities, accelerations, bRaw);
    }
    catch (...)
    {
        if (pUse->EndPush())
        {
            int nCode = 0;
            _Close(*pUse, nCode);
        }
        throw;
    }
    bEnded = pUse->EndPush();
    ++m_nSent;
    if (bEnded)
    {
        int nCode = 0;
        _Close(*pUse, nCode);
    }
}
