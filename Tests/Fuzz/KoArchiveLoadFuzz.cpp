// Feeds arbitrary bytes to an archive loading from a memory file: a map
// header, then counted strings and object records in an order the first
// byte chooses. Whatever the bytes, a load must fail cleanly, hand out only
// objects it made, and keep every text terminated.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IKoRobotArchive.h"
#include "KoFuzzCheck.h"

namespace
{

// A counted node with a text and two optional children, the shape of an
// outside class that stores a graph.
class CFuzzNode : public CKoRobotObject, public IKoRobotSerialize, public IKoUnknown
{
public:
    ~CFuzzNode() override
    {
        for (CKoRobotObject*& pChild : m_pChildren)
            _Drop(&pChild);
    }

    SKoRuntimeClass* GetRuntimeClass() override { return &classCFuzzNode; }
    static CKoRobotObject* Create() { return new CFuzzNode(); }

    bool Serialize(IKoRobotArchive* pArchive) override
    {
        if (!pArchive->IsLoading())
            return false;
        int nLength = 0;
        int nError = 0;
        const char* szText = pArchive->ReadString(nLength, &nError);
        if (nError != 0)
            return false;
        if (szText != nullptr)
        {
            KoFuzzCheck(nLength > 0 && szText[nLength] == '\0');
            m_text.assign(szText, static_cast<size_t>(nLength));
        }
        for (CKoRobotObject*& pChild : m_pChildren)
        {
            unsigned char byHas = 0;
            if (pArchive->Read(&byHas, 1) != 1)
                return false;
            if (byHas != 0 && !pArchive->ReadObject(&pChild))
                return false;
        }
        return true;
    }

    static void _Drop(CKoRobotObject** ppObject)
    {
        CKoRobotObject* p = *ppObject;
        *ppObject = nullptr;
        if (p == nullptr)
            return;
        IKoUnknown* pCounted = dynamic_cast<IKoUnknown*>(p);
        if (pCounted != nullptr)
            pCounted->Release();
    }

    static SKoRuntimeClass classCFuzzNode;
    std::string m_text;
    CKoRobotObject* m_pChildren[2] = {nullptr, nullptr};
};
SKoRuntimeClass CFuzzNode::classCFuzzNode = {"3e7d2a10-9b8c-4f6e-a5d4-c3b2a1908f7e", &CFuzzNode::Create, nullptr,
                                             nullptr};
KO_REG_CLASS g_regFuzzNode(&CFuzzNode::classCFuzzNode);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nSize)
{
    if (nSize < 2)
        return 0;
    const unsigned int nPlan = pInput[0];
    // An exactly sized copy, so that any read past the input is caught.
    // With the plan's top bit set the header starts with the fuzz class's
    // text, so that the search spends its time on entries and records
    // rather than on guessing 36 characters.
    std::vector<unsigned char> data;
    if (nPlan & 0x80)
    {
        const char* szGUID = CFuzzNode::classCFuzzNode.szGUID;
        const unsigned char prefix[6] = {1, 0, static_cast<unsigned char>(std::strlen(szGUID)), 0, 0, 0};
        data.insert(data.end(), prefix, prefix + sizeof(prefix));
        data.insert(data.end(), szGUID, szGUID + std::strlen(szGUID));
    }
    data.insert(data.end(), pInput + 1, pInput + nSize);

    IKoRobotMemFile* pFile = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    KoFuzzCheck(KoCreateRobotMemFile(&pFile) && KoCreateRobotArchive(&pArchive));
    KoFuzzCheck(pFile->OpenMemFile(data.data(), static_cast<long long>(data.size()), false));
    KoFuzzCheck(pArchive->Attach(pFile, false));

    std::vector<CKoRobotObject*> objects;
    if (pArchive->ReadMapHeader())
    {
        for (unsigned int nStep = 0; nStep < 7; ++nStep)
        {
            if ((nPlan >> nStep) & 1)
            {
                int nLength = 0;
                int nError = 0;
                const char* szText = pArchive->ReadString(nLength, &nError);
                if (szText != nullptr)
                    KoFuzzCheck(nError == 0 && nLength > 0 && szText[nLength] == '\0');
                else if (nError != 0)
                    break;
            }
            else
            {
                CKoRobotObject* pObject = nullptr;
                if (!pArchive->ReadObject(&pObject))
                {
                    KoFuzzCheck(pObject == nullptr);
                    break;
                }
                // Only the fuzz class is registered: anything else is a
                // pointer the archive should never have handed out.
                KoFuzzCheck(dynamic_cast<CFuzzNode*>(pObject) != nullptr);
                objects.push_back(pObject);
            }
        }
    }
    for (CKoRobotObject*& pObject : objects)
        CFuzzNode::_Drop(&pObject);
    pArchive->Release();
    pFile->Release();
    return 0;
}
