/*
 * Matches frames against SKoSimMatch patterns and builds SKoSimRule values by chaining. Each
 * builder sets one or two fields and returns the rule itself, so a rule can be written in one
 * expression. Key turns a request into the register key used by the register store.
 */
#include "KoSimTypes.h"

#include <new>
#include <utility>

namespace
{
bool FieldMatches(int nWanted, unsigned int nValue)
{
    // The cast lets the int pattern field be compared with the frame's unsigned field; only the
    // wildcard value skips the comparison.
    return nWanted == c_nKoSimAny || static_cast<unsigned int>(nWanted) == nValue;
}
}  // namespace

bool SKoSimMatch::Matches(const SKoSimFrame& sFrame) const
{
    // A frame matches only when all five fields match.
    return FieldMatches(nCmd, sFrame.nCmd) && FieldMatches(nSubCmd, sFrame.nSubCmd) &&
           FieldMatches(nOpera, sFrame.nOpera) && FieldMatches(nGroup, sFrame.nGroup) &&
           FieldMatches(nMotor, sFrame.nMotor);
}

SKoSimMatch SKoSimMatch::Request(int nCmd, int nSubCmd, int nGroup, int nMotor)
{
    SKoSimMatch sMatch = Any(nCmd, nSubCmd, nGroup, nMotor);
    // Request is Any with the operation fixed to request.
    sMatch.nOpera = EKoSimOperaRequest;
    return sMatch;
}

SKoSimMatch SKoSimMatch::Any(int nCmd, int nSubCmd, int nGroup, int nMotor)
{
    SKoSimMatch sMatch;
    sMatch.nCmd = nCmd;
    sMatch.nSubCmd = nSubCmd;
    sMatch.nGroup = nGroup;
    sMatch.nMotor = nMotor;
    return sMatch;
}

SKoSimRule SKoSimRule::For(int nCmd, int nSubCmd, int nGroup, int nMotor)
{
    // For therefore never matches answers or pushes.
    return ForMatch(SKoSimMatch::Request(nCmd, nSubCmd, nGroup, nMotor));
}

SKoSimRule SKoSimRule::ForMatch(const SKoSimMatch& sMatch)
{
    SKoSimRule sRule;
    sRule.sMatch = sMatch;
    return sRule;
}

SKoSimRule& SKoSimRule::Occurrence(uint32_t nFirstOne, uint32_t nHowMany)
{
    // Occurrences count from 1, so 0 is read as 1: Occurrence(0, 2) acts on the first and second
    // matching request.
    nFirst = nFirstOne == 0 ? 1 : nFirstOne;
    nCount = nHowMany;
    return *this;
}

SKoSimRule& SKoSimRule::SkipHandler()
{
    bRunHandler = false;
    return *this;
}

SKoSimRule& SKoSimRule::NoAnswer()
{
    bNoAnswer = true;
    return *this;
}

SKoSimRule& SKoSimRule::Result(int32_t nCode)
{
    // The flag is separate from the code, so a result of 0 can be forced as well.
    bSetResult = true;
    nResult = nCode;
    return *this;
}

SKoSimRule& SKoSimRule::Payload(const std::vector<uint8_t>& byBytes)
{
    bSetPayload = true;
    byPayload = byBytes;
    return *this;
}

SKoSimRule& SKoSimRule::Data(const std::vector<uint8_t>& byBytes)
{
    bSetData = true;
    byData = byBytes;
    return *this;
}

SKoSimRule& SKoSimRule::Delay(uint32_t nMs)
{
    nDelayMs = nMs;
    return *this;
}

SKoSimRule& SKoSimRule::Working(uint32_t nNotices, uint32_t nPeriodMs)
{
    // With Working(3, 100), notices go out at 100, 200 and 300 ms, and the answer follows nDelayMs
    // after the last one.
    nWorkingCount = nNotices;
    nWorkingPeriodMs = nPeriodMs;
    return *this;
}

SKoSimRule& SKoSimRule::WrongField(EKoSimField eField, uint32_t nValue)
{
    eWrongField = eField;
    nWrongValue = nValue;
    return *this;
}

SKoSimRule& SKoSimRule::LengthField(uint32_t nValue)
{
    // The flag lets a length of 0 be forced as well.
    bSetLengthField = true;
    nLengthField = nValue;
    return *this;
}

SKoSimRule& SKoSimRule::Duplicate()
{
    bDuplicate = true;
    return *this;
}

SKoSimRule& SKoSimRule::JunkBefore(const std::vector<uint8_t>& byBytes)
{
    // No flag here: an empty vector simply adds nothing in front of the answer.
    byJunkBefore = byBytes;
    return *this;
}

SKoSimRule& SKoSimRule::Before(std::function<std::vector<uint8_t>(const SKoSimFrame& sRequest)> fnBytes)
{
    fnBefore = std::move(fnBytes);
    return *this;
}

SKoSimRule& SKoSimRule::Split(uint32_t nBytes, uint32_t nGapMs)
{
    nSplitBytes = nBytes;
    nSplitGapMs = nGapMs;
    return *this;
}

SKoSimRule& SKoSimRule::Drop(EKoSimDrop eHow)
{
    eDrop = eHow;
    return *this;
}

SKoSimRegisterKey SKoSimRequest::Key() const
{
    SKoSimRegisterKey sKey;
    // Without a frame the key keeps group 0, motor 0 and register 0, but the prefix is still
    // copied.
    if (pFrame != nullptr)
    {
        sKey.nGroup = pFrame->nGroup;
        sKey.nMotor = pFrame->nMotor;
        // For register commands the sub-command field carries the register number.
        sKey.nRegister = pFrame->nSubCmd;
    }
    sKey.nPrefix = nPrefix;
    return sKey;
}
