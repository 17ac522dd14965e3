#include "KoPyErrors.h"

#include <pybind11/eval.h>

#include "KoPyLife.h"
#include "KoRobotMovement.h"

namespace py = pybind11;

namespace
{

struct SKoPyCodeInfo
{
    int nCode;
    const char* szKitText;  // the kit's own text, for when no library runs to give it
    const char* szEnglish;  // what that text says
    const char* szMeaning;  // what the code means at the application's interface
};

// The result codes the kit itself gives a host. The kit's texts come from
// its own table while a library runs; without one (before start, after
// stop) the same words are kept here, and a test holds the two together.
const SKoPyCodeInfo c_sCodes[] = {
    {0, "正常", "normal", "success"},
    {-2, "发送Buffer为空", "send buffer empty", "a point count of 0 or above the joint count; nothing was sent"},
    {-6, "接收协议超时", "receiving timed out",
     "the controller did not answer within 5 s; the connection is still up"},
    {-7, "TCP断开", "TCP disconnected",
     "the connection to the controller is down, or stop ran on another thread while the call waited"},
    {-9, "TCP申请内存失败", "no memory for TCP", "no memory for a request"},
    {-12, "收到的数据长度不匹配", "data length mismatch", "the controller's answer was too short"},
    {-16, "参数为空指针", "null pointer argument",
     "no such device: before start, after stop, or a device the controller did not create"},
    {-17, "配置下去的值和获取的值不匹配", "the value written differs from the value read back",
     "a null array or out-pointer where one is needed"},
    {-18, "超出了范围", "out of range",
     "NaN or infinity in a value, or a value no float holds once converted; nothing was sent"},
    {-20, "不支持", "not supported", "Profile.ini does not list the motor the call addresses"},
    {-1000, "应用超时", "application time-out", "start's time-out ran out"},
};

const SKoPyCodeInfo* _Find(int nCode)
{
    for (const SKoPyCodeInfo& sInfo : c_sCodes)
    {
        if (sInfo.nCode == nCode)
            return &sInfo;
    }
    return nullptr;
}

// A strong reference held for the life of the process: a py::object here
// would be released by a static destructor, after the interpreter is gone.
PyObject* g_pErrorType = nullptr;
PyObject* g_pCallbackErrorType = nullptr;

const char* c_szErrorClass = R"PY(
class Error(Exception):
    """A call of the kit answered a code other than 0.

    ``code`` is the kit's result code (or the controller's own, passed
    through); ``text`` is the kit's text for it with its English meaning.
    """

    def __init__(self, code, text, call=""):
        """code: the result code; text: its text; call: the C++ call that answered it."""
        super().__init__(code, text, call)
        self.code = code
        self.text = text
        self.call = call

    def __str__(self):
        """The call, the code and its text."""
        head = f"{self.call} answered {self.code}" if self.call else f"code {self.code}"
        return f"{head}: {self.text}"


class CallbackError(Exception):
    """The report callable of Machine.on_report raised, and no on_error took it.

    Raised once, by the machine's next call (or printed at exit).
    ``__cause__`` is what the callable raised, with the callable's own
    traceback; ``raised_after`` counts the raises after it, which were
    not kept.
    """

    def __init__(self, message, raised_after=0):
        """message: what the callable raised; raised_after: how many raises came after it."""
        super().__init__(message, raised_after)
        self.raised_after = raised_after

    def __str__(self):
        """What the callable raised, and how often it raised again."""
        return self.args[0]
)PY";

}  // namespace

void KoPyErrors::Define(py::module_& module)
{
    py::dict scope;
    scope["__name__"] = module.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(c_szErrorClass, scope);
    py::object errorType = scope["Error"];
    g_pErrorType = errorType.inc_ref().ptr();
    module.attr("Error") = errorType;
    py::object callbackErrorType = scope["CallbackError"];
    g_pCallbackErrorType = callbackErrorType.inc_ref().ptr();
    module.attr("CallbackError") = callbackErrorType;
}

py::object KoPyErrors::CallbackError(const py::object& error, uint64_t nMore)
{
    // Made without running CallbackError.__init__, as Error in Raise.
    std::string strMessage = "the report callable raised " + std::string(Py_TYPE(error.ptr())->tp_name);
    try
    {
        const std::string strText = py::str(error).cast<std::string>();
        if (!strText.empty())
            strMessage += ": " + strText;
    }
    catch (py::error_already_set&)
    {
        // An exception whose text cannot be made: its type says enough.
    }
    if (nMore > 0)
        strMessage += " (and " + std::to_string(nMore) + " more time" + (nMore == 1 ? "" : "s") + " after it)";
    py::tuple args = py::make_tuple(strMessage, nMore);
    PyTypeObject* pType = reinterpret_cast<PyTypeObject*>(g_pCallbackErrorType);
    py::object callbackError = py::reinterpret_steal<py::object>(pType->tp_new(pType, args.ptr(), nullptr));
    if (!callbackError)
        throw py::error_already_set();
    callbackError.attr("raised_after") = args[1];
    PyException_SetCause(callbackError.ptr(), error.inc_ref().ptr());  // steals the reference
    return callbackError;
}

std::string KoPyErrors::KitText(int nCode)
{
    char szText[128] = {0};
    // A child that lost the kit reads nothing of it: the module's words.
    if (KoPyLife::KitLost() || !KoQMRobotMovementGetErrorCode(nCode, szText))
        return std::string();
    return std::string(szText);
}

namespace
{

std::string _Text(int nCode, const char* szMeaning)
{
    const SKoPyCodeInfo* pInfo = _Find(nCode);
    std::string strKit = KoPyErrors::KitText(nCode);
    if (pInfo == nullptr)
    {
        if (strKit.empty())
            return "the controller's own code";
        return "\"" + strKit + "\": the controller's own code";
    }
    if (strKit.empty())
        strKit = pInfo->szKitText;
    return "\"" + strKit + "\" (" + pInfo->szEnglish + "): " + (szMeaning != nullptr ? szMeaning : pInfo->szMeaning);
}

}  // namespace

std::string KoPyErrors::Text(int nCode)
{
    return _Text(nCode, nullptr);
}

void KoPyErrors::Raise(const char* szCall, int nResult)
{
    Raise(szCall, nResult, nullptr);
}

void KoPyErrors::Raise(const char* szCall, int nResult, const char* szMeaning)
{
    // Made without running Error.__init__: no Python code may run here. A
    // daemon thread that runs Python code inside a call while the
    // interpreter finalizes is ended by Python through an unwind that the
    // C++ frames around it cannot pass.
    py::tuple args = py::make_tuple(nResult, _Text(nResult, szMeaning), szCall);
    PyTypeObject* pType = reinterpret_cast<PyTypeObject*>(g_pErrorType);
    py::object error = py::reinterpret_steal<py::object>(pType->tp_new(pType, args.ptr(), nullptr));
    if (!error)
        throw py::error_already_set();
    error.attr("code") = args[0];
    error.attr("text") = args[1];
    error.attr("call") = args[2];
    PyErr_SetObject(g_pErrorType, error.ptr());
    throw py::error_already_set();
}

void KoPyErrors::Check(const char* szCall, int nResult)
{
    if (nResult != 0)
        Raise(szCall, nResult);
}
