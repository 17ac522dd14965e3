/*
 * Tests the object archive's byte layout and how it copes with broken input. Objects and strings
 * are written through SStore into a growing memory file, then read back through SLoad from an
 * exact copy of those bytes. The map header lists class texts and object entries, and it is known
 * only after the objects are written. HeaderThenBody therefore writes it into a second file ahead
 * of the body, which is the order ReadMapHeader and ReadObject need. Test classes register their
 * class texts through KO_REG_CLASS so the archive can create them by text, and two live counters,
 * reset in SetUp and checked in TearDown, show that every object a load creates is freed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IKoRobotArchive.h"
#include "KoRobotArchive.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

// The class texts under which the test classes are registered and looked up; the archive writes
// them into the map header.
const char* const g_szNodeGUID = "6b1f0e52-3c4d-4e8a-9f21-0a7c5d3e9b14";
const char* const g_szLeafGUID = "0d93a7c1-52e4-4b6f-8a0d-c17e2f3b4a55";
const char* const g_szBareGUID = "a4e5f6b7-0c1d-4e2f-8a3b-4c5d6e7f8091";
const char* const g_szFailGUID = "f00dfeed-1111-4222-8333-944455566677";

// Each CTestNode constructor raises this and each destructor lowers it. It must be back at 0 after
// a test, or a load kept or lost a node.
int g_nNodesAlive = 0;

// A counted node with a value, a name and up to two children; a child is
// preceded by a byte that says whether it is there, since a null reference
// and a failed read look alike to the caller.
class CTestNode : public CKoRobotObject, public IKoRobotSerialize, public IKoUnknown
{
public:
    CTestNode() { ++g_nNodesAlive; }
    // Both children are released, so freeing the root frees a whole graph once every count reaches
    // zero.
    ~CTestNode() override
    {
        --g_nNodesAlive;
        for (CTestNode*& pChild : m_pChildren)
            KoRefRelease(&pChild);
    }

    SKoRuntimeClass* GetRuntimeClass() override { return &classCTestNode; }
    static CKoRobotObject* Create() { return new CTestNode(); }

    // Storing writes the 4-byte value and the name as a counted string. Then, for each child, it
    // writes a presence byte: 1 followed by the child's object record, or 0 alone. Loading reads
    // the same fields in the same order and fails at the first short read.
    bool Serialize(IKoRobotArchive* pArchive) override
    {
        if (!pArchive->IsLoading())
        {
            bool bOk = pArchive->Write(&m_nValue, 4) && pArchive->WriteString(m_name.c_str());
            for (CTestNode* pChild : m_pChildren)
            {
                const unsigned char byHas = pChild != nullptr ? 1 : 0;
                bOk = bOk && pArchive->Write(&byHas, 1) && (pChild == nullptr || pArchive->WriteObject(pChild));
            }
            return bOk;
        }
        // Read returns the number of bytes it read; anything but 4 means the data ended.
        if (pArchive->Read(&m_nValue, 4) != 4)
            return false;
        int nLength = 0;
        int nError = 0;
        const char* szName = pArchive->ReadString(nLength, &nError);
        // An empty name reads back as a null pointer with nError 0. That is why a null becomes an
        // empty string below instead of failing.
        if (nError != 0)
            return false;
        m_name = szName != nullptr ? szName : "";
        for (CTestNode*& pChild : m_pChildren)
        {
            unsigned char byHas = 0;
            if (pArchive->Read(&byHas, 1) != 1)
                return false;
            if (byHas == 0)
                continue;
            CKoRobotObject* pObject = nullptr;
            if (!pArchive->ReadObject(&pObject))
                return false;
            // The reference from ReadObject is kept in the child slot; an object of any other
            // class fails the load.
            pChild = dynamic_cast<CTestNode*>(pObject);
            if (pChild == nullptr)
                return false;
        }
        return true;
    }

    // The old child's reference is dropped before a reference to the new one is taken, so the node
    // holds one reference per filled slot.
    void SetChild(int n, CTestNode* pChild)
    {
        KoRefRelease(&m_pChildren[n]);
        KoRefAdd(pChild);
        m_pChildren[n] = pChild;
    }
    // Reads the reference count held in the inherited m_nRefCount.
    uint32_t Count() const { return m_nRefCount.load(); }

    static SKoRuntimeClass classCTestNode;
    int m_nValue = 0;
    std::string m_name;
    CTestNode* m_pChildren[2] = {nullptr, nullptr};
};
// The record pairs the class text with the factory the archive calls when it meets that text in a
// header.
SKoRuntimeClass CTestNode::classCTestNode = {g_szNodeGUID, &CTestNode::Create, nullptr, nullptr};
KO_REG_CLASS g_regNode(&CTestNode::classCTestNode);

// Not counted: its body is one 4-byte value.
class CTestLeaf : public CKoRobotObject, public IKoRobotSerialize
{
public:
    // Defaults to 0 so that Create makes a blank leaf, which the load then fills.
    explicit CTestLeaf(int nValue = 0) : m_nValue(nValue) {}
    SKoRuntimeClass* GetRuntimeClass() override { return &classCTestLeaf; }
    static CKoRobotObject* Create() { return new CTestLeaf(); }
    // The body is the 4-byte value alone, so a new leaf's record is 4 bytes of markers and index
    // plus these 4.
    bool Serialize(IKoRobotArchive* pArchive) override
    {
        if (pArchive->IsLoading())
            return pArchive->Read(&m_nValue, 4) == 4;
        return pArchive->Write(&m_nValue, 4);
    }
    static SKoRuntimeClass classCTestLeaf;
    int m_nValue;
};
SKoRuntimeClass CTestLeaf::classCTestLeaf = {g_szLeafGUID, &CTestLeaf::Create, nullptr, nullptr};
KO_REG_CLASS g_regLeaf(&CTestLeaf::classCTestLeaf);

// Counts live CTestBare and CTestFailing objects. An archive that creates one and then refuses it
// must destroy it, bringing this back to 0.
int g_nBareAlive = 0;

// Creatable but not storable.
class CTestBare : public CKoRobotObject
{
public:
    CTestBare() { ++g_nBareAlive; }
    ~CTestBare() override { --g_nBareAlive; }
    SKoRuntimeClass* GetRuntimeClass() override { return &classCTestBare; }
    static CKoRobotObject* Create() { return new CTestBare(); }
    static SKoRuntimeClass classCTestBare;
};
SKoRuntimeClass CTestBare::classCTestBare = {g_szBareGUID, &CTestBare::Create, nullptr, nullptr};
KO_REG_CLASS g_regBare(&CTestBare::classCTestBare);

// Its load always fails.
class CTestFailing : public CKoRobotObject, public IKoRobotSerialize
{
public:
    CTestFailing() { ++g_nBareAlive; }
    ~CTestFailing() override { --g_nBareAlive; }
    SKoRuntimeClass* GetRuntimeClass() override { return &classCTestFailing; }
    static CKoRobotObject* Create() { return new CTestFailing(); }
    // Storing succeeds without writing anything; loading always fails.
    bool Serialize(IKoRobotArchive* pArchive) override { return !pArchive->IsLoading(); }
    static SKoRuntimeClass classCTestFailing;
};
SKoRuntimeClass CTestFailing::classCTestFailing = {g_szFailGUID, &CTestFailing::Create, nullptr, nullptr};
KO_REG_CLASS g_regFailing(&CTestFailing::classCTestFailing);

const char* const g_szOwnerGUID = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";

// Not counted, and owns the leaf it loads: a failed load of the owner
// frees that leaf too. Its body is the leaf, then a byte that must be 1.
class CTestOwner : public CKoRobotObject, public IKoRobotSerialize
{
public:
    // Uses delete because CTestLeaf is not counted. A failed load still destroys the owner, and
    // with it the leaf made during that load.
    ~CTestOwner() override { delete m_pLeaf; }
    SKoRuntimeClass* GetRuntimeClass() override { return &classCTestOwner; }
    static CKoRobotObject* Create() { return new CTestOwner(); }
    bool Serialize(IKoRobotArchive* pArchive) override
    {
        // Only loading is used; storing always fails.
        if (!pArchive->IsLoading())
            return false;
        CKoRobotObject* pObject = nullptr;
        if (!pArchive->ReadObject(&pObject))
            return false;
        m_pLeaf = pObject;
        unsigned char byValid = 0;
        // The leaf has already been created at this point, so a byte other than 1, or no byte at
        // all, fails the owner after its leaf exists.
        return pArchive->Read(&byValid, 1) == 1 && byValid == 1;
    }
    static SKoRuntimeClass classCTestOwner;
    CKoRobotObject* m_pLeaf = nullptr;
};
SKoRuntimeClass CTestOwner::classCTestOwner = {g_szOwnerGUID, &CTestOwner::Create, nullptr, nullptr};
KO_REG_CLASS g_regOwner(&CTestOwner::classCTestOwner);

// Two records sharing one text: the one registered last wins.
CKoRobotObject* CreateFirstTwin() { return new CTestLeaf(1); }
// The two factories make leaves 1 and 2, so the registry test can tell which record was chosen.
CKoRobotObject* CreateSecondTwin() { return new CTestLeaf(2); }
SKoRuntimeClass g_firstTwin = {"twin", &CreateFirstTwin, nullptr, nullptr};
SKoRuntimeClass g_secondTwin = {"twin", &CreateSecondTwin, nullptr, nullptr};
KO_REG_CLASS g_regFirstTwin(&g_firstTwin);
KO_REG_CLASS g_regSecondTwin(&g_secondTwin);
// The same record once more must not link it to itself.
KO_REG_CLASS g_regFirstTwinAgain(&g_firstTwin);
// The root class is registered a second time, and this must not link its record to itself either.
KO_REG_CLASS g_regRootAgain(&CKoRobotObject::classCKoRobotObject);

// Fields are appended little-endian, lowest byte first, the order the archive uses: 0x0102 becomes
// 02 01.
void AppendU16(TBytes& out, unsigned int n)
{
    out.push_back(static_cast<unsigned char>(n));
    out.push_back(static_cast<unsigned char>(n >> 8));
}

void AppendU32(TBytes& out, unsigned int n)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(n >> (8 * i)));
}

void AppendU64(TBytes& out, unsigned long long n)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(n >> (8 * i)));
}

// A header class text is a 32-bit length without the terminator, then the characters. WriteString
// instead counts and writes the terminating NUL.
void AppendText(TBytes& out, const char* sz)
{
    AppendU32(out, static_cast<unsigned int>(std::strlen(sz)));
    out.insert(out.end(), sz, sz + std::strlen(sz));
}

// The first call, with a null buffer, only reports the length; the second copies that many bytes.
TBytes MemContent(IKoRobotMemFile* pFile)
{
    long long nLength = 0;
    pFile->GetMemData(nullptr, nLength);
    TBytes out(static_cast<size_t>(nLength));
    if (nLength > 0)
        pFile->GetMemData(reinterpret_cast<char*>(out.data()), nLength);
    return out;
}

// An archive storing into a growable memory file.
struct SStore
{
    // Attach with true puts the archive in storing mode over the growing memory file.
    SStore()
    {
        KoCreateRobotArchive(&pArchive);
        KoCreateRobotMemFile(&pFile);
        pFile->OpenWriteFile(64);
        pArchive->Attach(pFile, true);
    }
    ~SStore()
    {
        KoRefRelease(&pArchive);
        KoRefRelease(&pFile);
    }
    // Gives only the object records written so far; the map header is not in this file.
    TBytes Bytes() { return MemContent(pFile); }

    // The map header first, then the object records written so far: the
    // order a loader needs.
    TBytes HeaderThenBody()
    {
        // The body is copied out before the archive moves to pOut. WriteMapHeader then writes the
        // classes and entries gathered from the objects written so far, and the body follows as
        // raw bytes.
        const TBytes body = Bytes();
        IKoRobotMemFile* pOut = nullptr;
        KoCreateRobotMemFile(&pOut);
        pOut->OpenWriteFile(64);
        pArchive->Detach();
        pArchive->Attach(pOut, true);
        EXPECT_TRUE(pArchive->WriteMapHeader());
        EXPECT_TRUE(pArchive->Write(body.data(), static_cast<long long>(body.size())));
        const TBytes out = MemContent(pOut);
        pOut->Release();
        return out;
    }

    IKoRobotArchive* pArchive = nullptr;
    IKoRobotMemFile* pFile = nullptr;
};

// An archive loading from a copy of the bytes, sized exactly.
struct SLoad
{
    // The bytes are copied into a member so the memory file's buffer lives exactly as long as the
    // loader.
    explicit SLoad(const TBytes& bytes) : data(bytes)
    {
        KoCreateRobotArchive(&pArchive);
        KoCreateRobotMemFile(&pFile);
        if (data.empty())
        {
            // A memory file needs a buffer: one byte, already consumed,
            // stands for nothing at all.
            data.push_back(0);
            pFile->OpenMemFile(data.data(), 1, false);
            unsigned char by = 0;
            pFile->Read(&by, 1);
        }
        else
        {
            pFile->OpenMemFile(data.data(), static_cast<long long>(data.size()), false);
        }
        // Attach with false puts the archive in loading mode.
        pArchive->Attach(pFile, false);
    }
    ~SLoad()
    {
        KoRefRelease(&pArchive);
        KoRefRelease(&pFile);
    }
    TBytes data;
    IKoRobotArchive* pArchive = nullptr;
    IKoRobotMemFile* pFile = nullptr;
};

class ArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The counters are reset here so a failure in one test does not carry into the next test's
        // TearDown check.
        g_nNodesAlive = 0;
        g_nBareAlive = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(0, g_nNodesAlive);
        EXPECT_EQ(0, g_nBareAlive);
    }
};

CTestNode* MakeNode(int nValue, const char* szName)
{
    CTestNode* p = new CTestNode();
    p->m_nValue = nValue;
    p->m_name = szName;
    return p;
}

// root -> (a, b), a -> (shared), b -> (shared, null): the shared node is
// written in full once.
CTestNode* MakeGraph()
{
    // Each node starts with its creator's reference, and SetChild adds one per parent. Releasing
    // a, b and shared below leaves them held only by their parents; shared is held by both a and
    // b.
    CTestNode* pRoot = MakeNode(1, "root");
    CTestNode* pA = MakeNode(2, "a");
    CTestNode* pB = MakeNode(3, "");
    CTestNode* pShared = MakeNode(4, "shared");
    pA->SetChild(0, pShared);
    pB->SetChild(0, pShared);
    pRoot->SetChild(0, pA);
    pRoot->SetChild(1, pB);
    pA->Release();
    pB->Release();
    pShared->Release();
    return pRoot;
}

void ExpectGraph(CTestNode* pRoot)
{
    // ASSERT failures inside this void helper end only the helper, not the calling test.
    ASSERT_NE(nullptr, pRoot);
    EXPECT_EQ(1, pRoot->m_nValue);
    EXPECT_EQ("root", pRoot->m_name);
    CTestNode* pA = pRoot->m_pChildren[0];
    CTestNode* pB = pRoot->m_pChildren[1];
    ASSERT_NE(nullptr, pA);
    ASSERT_NE(nullptr, pB);
    EXPECT_EQ(2, pA->m_nValue);
    EXPECT_EQ("a", pA->m_name);
    EXPECT_EQ(3, pB->m_nValue);
    EXPECT_EQ("", pB->m_name);
    ASSERT_NE(nullptr, pA->m_pChildren[0]);
    // Both parents must hold the same pointer, not two equal copies.
    EXPECT_EQ(pA->m_pChildren[0], pB->m_pChildren[0]) << "a shared object comes back shared";
    EXPECT_EQ(4, pA->m_pChildren[0]->m_nValue);
    EXPECT_EQ("shared", pA->m_pChildren[0]->m_name);
    EXPECT_EQ(nullptr, pB->m_pChildren[1]);
}

TBytes StoredGraph()
{
    SStore store;
    CTestNode* pRoot = MakeGraph();
    EXPECT_TRUE(store.pArchive->WriteObject(pRoot));
    const TBytes bytes = store.HeaderThenBody();
    pRoot->Release();
    return bytes;
}

// Loads a header and one object; true when both succeed.
bool LoadOne(const TBytes& bytes, CKoRobotObject** ppObject)
{
    // The archive and its file are destroyed when load leaves scope; the loaded object stays with
    // the caller.
    SLoad load(bytes);
    return load.pArchive->ReadMapHeader() && load.pArchive->ReadObject(ppObject);
}

} // namespace

TEST_F(ArchiveTest, CountedStringsHaveTheirGoldenBytesAndReadBack)
{
    SStore store;
    // An empty text is stored as a zero length with no bytes, and "abc" as length 4, which counts
    // the NUL, followed by a, b, c and 0. A null text is refused and adds nothing.
    EXPECT_TRUE(store.pArchive->WriteString(""));
    EXPECT_TRUE(store.pArchive->WriteString("abc"));
    EXPECT_FALSE(store.pArchive->WriteString(nullptr));
    const TBytes bytes = store.Bytes();
    EXPECT_EQ((TBytes{0, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}), bytes);

    SLoad load(bytes);
    int nLength = 99;
    int nError = 99;
    // An empty text reads back as null with nError 0. That tells it apart from reading past the
    // end, which gives null with nError -1.
    EXPECT_EQ(nullptr, load.pArchive->ReadString(nLength, &nError));
    EXPECT_EQ(0, nError);
    // nError may be null when the caller does not need it.
    const char* sz = load.pArchive->ReadString(nLength, nullptr);
    ASSERT_NE(nullptr, sz);
    EXPECT_STREQ("abc", sz);
    EXPECT_EQ(4, nLength);
    EXPECT_EQ(nullptr, load.pArchive->ReadString(nLength, &nError)) << "at the end";
    EXPECT_EQ(-1, nError);
}

TEST_F(ArchiveTest, ObjectReferencesAndMapHeaderHaveTheirGoldenBytes)
{
    SStore fresh;
    EXPECT_TRUE(fresh.pArchive->WriteMapHeader());
    // A fresh header is two 16-bit counts: zero class texts and zero entries.
    EXPECT_EQ((TBytes{0, 0, 0, 0}), fresh.Bytes()) << "a fresh archive's header";

    SStore store;
    // A null object is refused, yet the expected body below begins with its 0 byte, the null
    // reference.
    EXPECT_FALSE(store.pArchive->WriteObject(nullptr));
    CTestLeaf first(0x11223344);
    CTestLeaf second(0x55);
    EXPECT_TRUE(store.pArchive->WriteObject(&first));
    EXPECT_TRUE(store.pArchive->WriteObject(&first));
    EXPECT_TRUE(store.pArchive->WriteObject(&second));
    const TBytes body = store.Bytes();
    // In a record, 1 marks a present object, then 1 for a new object or 0 for a repeat, then the
    // 16-bit object index, then a new object's body. Here first has index 0 and second has index
    // 1.
    const TBytes expectedBody = {0,                                   // the null reference
                                 1, 1, 0, 0, 0x44, 0x33, 0x22, 0x11, // first, in full
                                 1, 0, 0, 0,                         // first again, by index
                                 1, 1, 1, 0, 0x55, 0, 0, 0};         // second, in full
    EXPECT_EQ(expectedBody, body);

    const TBytes all = store.HeaderThenBody();
    TBytes expectedHeader;
    // The header holds one class text, then two entries. Each entry is the object's address as 64
    // bits and the index of its class text, which is 0 for both leaves.
    AppendU16(expectedHeader, 1);
    AppendText(expectedHeader, g_szLeafGUID);
    AppendU16(expectedHeader, 2);
    AppendU64(expectedHeader, reinterpret_cast<uintptr_t>(&first));
    AppendU16(expectedHeader, 0);
    AppendU64(expectedHeader, reinterpret_cast<uintptr_t>(&second));
    AppendU16(expectedHeader, 0);
    ASSERT_EQ(expectedHeader.size() + body.size(), all.size());
    // Only the header part is compared here; the body is checked above.
    EXPECT_TRUE(std::equal(expectedHeader.begin(), expectedHeader.end(), all.begin()));

    SLoad load(all);
    ASSERT_TRUE(load.pArchive->ReadMapHeader());
    // The out pointer is preset to 0x1, so the check can tell that reading the null reference
    // leaves it untouched.
    CKoRobotObject* pUntouched = reinterpret_cast<CKoRobotObject*>(0x1);
    EXPECT_FALSE(load.pArchive->ReadObject(&pUntouched)) << "the null reference";
    EXPECT_EQ(reinterpret_cast<CKoRobotObject*>(0x1), pUntouched);
    CKoRobotObject* pFirst = nullptr;
    CKoRobotObject* pAgain = nullptr;
    CKoRobotObject* pSecond = nullptr;
    ASSERT_TRUE(load.pArchive->ReadObject(&pFirst));
    ASSERT_TRUE(load.pArchive->ReadObject(&pAgain));
    ASSERT_TRUE(load.pArchive->ReadObject(&pSecond));
    EXPECT_EQ(pFirst, pAgain) << "an uncounted object comes back as the same pointer";
    EXPECT_NE(pFirst, pSecond);
    EXPECT_EQ(0x11223344, static_cast<CTestLeaf*>(pFirst)->m_nValue);
    EXPECT_EQ(0x55, static_cast<CTestLeaf*>(pSecond)->m_nValue);
    // Loaded uncounted leaves belong to the test and are deleted once each; pAgain is the same
    // object as pFirst.
    delete pFirst;
    delete pSecond;
}

TEST_F(ArchiveTest, RepeatedCountedObjectGivesOneReferencePerReadAndOutlivesItsFirstHolder)
{
    SStore store;
    CTestNode* pNode = MakeNode(9, "n");
    EXPECT_TRUE(store.pArchive->WriteObject(pNode));
    EXPECT_TRUE(store.pArchive->WriteObject(pNode));
    const TBytes bytes = store.HeaderThenBody();
    pNode->Release();

    SLoad load(bytes);
    ASSERT_TRUE(load.pArchive->ReadMapHeader());
    CKoRobotObject* pFirst = nullptr;
    ASSERT_TRUE(load.pArchive->ReadObject(&pFirst));
    CTestNode* pLoaded = dynamic_cast<CTestNode*>(pFirst);
    ASSERT_NE(nullptr, pLoaded);
    // This count includes the reference handed to the first reader.
    const uint32_t nAfterFirst = pLoaded->Count();
    // The first holder lets go before the second reference is read.
    pLoaded->Release();
    CKoRobotObject* pSecond = nullptr;
    ASSERT_TRUE(load.pArchive->ReadObject(&pSecond));
    EXPECT_EQ(pFirst, pSecond);
    // The node survives the first Release, so the archive holds it between reads. The second read
    // then adds exactly one reference, bringing the count back to its earlier value.
    EXPECT_EQ(nAfterFirst, pLoaded->Count()) << "one reference for the second reader";
    EXPECT_EQ(9, pLoaded->m_nValue);
    // TearDown's node count shows that the archive's own hold ends when the archive is released.
    pLoaded->Release();
}

class ArchiveGraphTest : public ArchiveTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ArchiveGraphTest, ObjectGraphRoundTripsThroughTheFile)
{
    // The parameter chooses the target: true writes to a file on disk, false to a memory file.
    const bool bDisk = GetParam();
    // Both variants run at the same time as separate processes: each gets a
    // name of its own, so neither removes the other's file.
    const std::string path =
        ::testing::TempDir() + "KoRobotArchiveTest_graph_" + std::to_string(getpid()) + ".bin";
    // Removes any file left under this name before the test uses it.
    std::remove(path.c_str());

    // Stored: objects to a memory body first, then the header, then the body.
    CTestNode* pRoot = MakeGraph();
    SStore body;
    ASSERT_TRUE(body.pArchive->WriteObject(pRoot));
    const TBytes objects = body.Bytes();
    // After the detach, WriteMapHeader on the target file still describes the objects written
    // before it.
    body.pArchive->Detach();

    IKoRobotFile* pFile = nullptr;
    IKoRobotMemFile* pMemFile = nullptr;
    if (bDisk)
    {
        ASSERT_TRUE(KoCreateRobotFile(&pFile));
        ASSERT_TRUE(pFile->Open(path.c_str(), true));
    }
    else
    {
        ASSERT_TRUE(KoCreateRobotMemFile(&pMemFile));
        ASSERT_TRUE(pMemFile->OpenWriteFile(16));
        pFile = pMemFile;
    }
    ASSERT_TRUE(body.pArchive->Attach(pFile, true));
    EXPECT_TRUE(body.pArchive->IsStoring());
    EXPECT_TRUE(body.pArchive->WriteMapHeader());
    EXPECT_TRUE(body.pArchive->Write(objects.data(), static_cast<long long>(objects.size())));
    // The archive is flushed and detached before the file is closed or read back.
    body.pArchive->Flush();
    body.pArchive->Detach();
    pRoot->Release();

    TBytes memory;
    if (bDisk)
    {
        ASSERT_TRUE(pFile->Close());
        ASSERT_TRUE(pFile->Open(path.c_str(), false));
    }
    else
    {
        // The memory file's content is copied out before Close and reopened over that copy, which
        // must outlive pMemFile.
        memory = MemContent(pMemFile);
        pMemFile->Close();
        ASSERT_TRUE(pMemFile->OpenMemFile(memory.data(), static_cast<long long>(memory.size()), false));
    }

    IKoRobotArchive* pArchive = nullptr;
    ASSERT_TRUE(KoCreateRobotArchive(&pArchive));
    ASSERT_TRUE(pArchive->Attach(pFile, false));
    EXPECT_TRUE(pArchive->IsLoading());
    ASSERT_TRUE(pArchive->ReadMapHeader());
    CKoRobotObject* pObject = nullptr;
    ASSERT_TRUE(pArchive->ReadObject(&pObject));
    CTestNode* pLoaded = dynamic_cast<CTestNode*>(pObject);
    ExpectGraph(pLoaded);
    // Four nodes are alive: root, a, b and a single shared node, not a second copy.
    EXPECT_EQ(4, g_nNodesAlive);
    pArchive->Release();
    // Releasing the archive leaves the graph alive; releasing the root then frees all four nodes.
    pLoaded->Release();
    EXPECT_EQ(0, g_nNodesAlive);
    pFile->Release();
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, ArchiveGraphTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two variants so their results can be told apart.
                             return info.param ? std::string("Disk") : std::string("Memory");
                         });

TEST_F(ArchiveTest, ClassRegistryCreatesByTextAndNeverLoops)
{
    EXPECT_EQ(nullptr, CKoRobotObject::CreateObjectFromGUID("00000000-0000-0000-0000-000000000000"));
    // A null or empty text creates nothing.
    EXPECT_EQ(nullptr, CKoRobotObject::CreateObjectFromGUID(nullptr));
    EXPECT_EQ(nullptr, CKoRobotObject::CreateObjectFromGUID(""));
    // An unknown text walks the whole list: with a record linked to itself
    // this would never return.
    EXPECT_EQ(nullptr, CKoRobotObject::CreateObjectFromGUID("no-such-class"));
    // The text of a registered class, written in upper case, finds nothing.
    EXPECT_EQ(nullptr, CKoRobotObject::CreateObjectFromGUID("6B1F0E52-3C4D-4E8A-9F21-0A7C5D3E9B14"))
        << "the comparison is case-sensitive";

    CKoRobotObject* pTwin = CKoRobotObject::CreateObjectFromGUID("twin");
    ASSERT_NE(nullptr, pTwin);
    EXPECT_EQ(2, static_cast<CTestLeaf*>(pTwin)->m_nValue) << "the record registered last wins";
    delete pTwin;

    CKoRobotObject* pNode = CKoRobotObject::CreateObjectFromGUID(g_szNodeGUID);
    ASSERT_NE(nullptr, dynamic_cast<CTestNode*>(pNode));
    // The created object reports the very record it was made from.
    EXPECT_EQ(&CTestNode::classCTestNode, pNode->GetRuntimeClass());
    dynamic_cast<CTestNode*>(pNode)->Release();
}

TEST_F(ArchiveTest, EveryTruncationOfAStoredGraphFailsCleanly)
{
    const TBytes bytes = StoredGraph();
    // Every prefix, from 0 bytes up to one byte short of the whole, must fail. Length 0 is loaded
    // through SLoad's single consumed byte.
    for (size_t n = 0; n < bytes.size(); ++n)
    {
        CKoRobotObject* pObject = nullptr;
        EXPECT_FALSE(LoadOne(TBytes(bytes.begin(), bytes.begin() + static_cast<long>(n)), &pObject))
            << "cut at " << n << " of " << bytes.size();
        EXPECT_EQ(nullptr, pObject) << "cut at " << n;
        // No node may outlive a failed load, even when part of the graph had already been created.
        EXPECT_EQ(0, g_nNodesAlive) << "cut at " << n;
    }
    CKoRobotObject* pObject = nullptr;
    ASSERT_TRUE(LoadOne(bytes, &pObject));
    ExpectGraph(dynamic_cast<CTestNode*>(pObject));
    dynamic_cast<CTestNode*>(pObject)->Release();
}

TEST_F(ArchiveTest, MalformedRecordsFailWithoutHandingOutAnything)
{
    // A header of one class text and some entries, then object records.
    auto header = [](const char* szClass, std::initializer_list<std::pair<unsigned long long, unsigned int>> entries) {
        TBytes out;
        AppendU16(out, 1);
        AppendText(out, szClass);
        AppendU16(out, static_cast<unsigned int>(entries.size()));
        for (const auto& e : entries)
        {
            AppendU64(out, e.first);
            AppendU16(out, e.second);
        }
        return out;
    };
    auto concat = [](TBytes a, const TBytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A present, new object with object index 0 and value 7.
    const TBytes leafBody = {1, 1, 0, 0, 7, 0, 0, 0};

    // A class text length of 0xFFFFFFF0 followed by a single character.
    TBytes hugeClassText;
    AppendU16(hugeClassText, 1);
    AppendU32(hugeClassText, 0xFFFFFFF0u);
    hugeClassText.push_back('x');

    struct SCase
    {
        const char* szName;
        TBytes bytes;
        bool bHeaderLoads;
    };
    // bHeaderLoads is false for the first three cases, which break the header itself; the others
    // have a valid header and fail in the object record.
    const SCase cases[] = {
        {"class text length beyond any class", hugeClassText, false},
        {"header promises more classes than follow", {5, 0, 0, 0, 0, 0}, false},
        {"header promises more entries than follow", {0, 0, 9, 0, 1, 2, 3}, false},
        {"unknown class identifier", concat(header("11111111-2222-3333-4444-555555555555", {{0x1000, 0}}), leafBody), true},
        {"class without creation function", concat(header("00000000-0000-0000-0000-000000000000", {{0x1000, 0}}), leafBody), true},
        {"class index beyond the class texts", concat(header(g_szLeafGUID, {{0x1000, 3}}), leafBody), true},
        {"object index beyond the entries", concat(header(g_szLeafGUID, {{0x1000, 0}}), {1, 1, 1, 0, 7, 0, 0, 0}), true},
        {"repeat of an object this load never made", concat(header(g_szLeafGUID, {{0xDEADBEEF, 0}}), {1, 0, 0, 0}), true},
        {"class that cannot be stored", concat(header(g_szBareGUID, {{0x1000, 0}}), leafBody), true},
        {"object whose load fails", concat(header(g_szFailGUID, {{0x1000, 0}}), leafBody), true},
        {"body shorter than its field", concat(header(g_szLeafGUID, {{0x1000, 0}}), {1, 1, 0, 0, 7, 0}), true},
    };
    for (const SCase& c : cases)
    {
        SLoad load(c.bytes);
        EXPECT_EQ(c.bHeaderLoads, load.pArchive->ReadMapHeader()) << c.szName;
        // A failed read may leave the preset 0x1 or write null, but it must never hand out an
        // object.
        CKoRobotObject* pObject = reinterpret_cast<CKoRobotObject*>(0x1);
        EXPECT_FALSE(load.pArchive->ReadObject(&pObject)) << c.szName;
        EXPECT_TRUE(pObject == nullptr || pObject == reinterpret_cast<CKoRobotObject*>(0x1))
            << c.szName << ": handed out " << pObject;
        // Bare and failing objects that were created and then refused must have been destroyed.
        EXPECT_EQ(0, g_nBareAlive) << c.szName << ": a refused object is destroyed";
    }
}

// An object made inside a body that then fails went with that body: a later
// reference to it must not hand out what its owner's destructor freed.
TEST_F(ArchiveTest, ObjectsMadeInsideAFailedLoadAreNotHandedOutAgain)
{
    // The header has two class texts, the owner at index 0 and the leaf at index 1, and two
    // entries: 0x1000 of class 0 and 0x2000 of class 1.
    TBytes bytes;
    AppendU16(bytes, 2);
    AppendText(bytes, g_szOwnerGUID);
    AppendText(bytes, g_szLeafGUID);
    AppendU16(bytes, 2);
    AppendU64(bytes, 0x1000);
    AppendU16(bytes, 0);
    AppendU64(bytes, 0x2000);
    AppendU16(bytes, 1);
    const TBytes records = {1, 1, 0, 0,             // the owner, new
                            1, 1, 1, 0, 7, 0, 0, 0, // its leaf, new
                            0,                      // the owner's check fails
                            1, 0, 1, 0};            // the leaf again
    bytes.insert(bytes.end(), records.begin(), records.end());

    SLoad load(bytes);
    ASSERT_TRUE(load.pArchive->ReadMapHeader());
    CKoRobotObject* pObject = nullptr;
    // The owner reads its leaf, then a 0 byte, and fails. The owner is destroyed and deletes the
    // leaf.
    EXPECT_FALSE(load.pArchive->ReadObject(&pObject));
    EXPECT_EQ(nullptr, pObject);
    pObject = nullptr;
    // The repeat record names object index 1, the leaf freed with its owner. The read must fail
    // rather than return that pointer.
    EXPECT_FALSE(load.pArchive->ReadObject(&pObject));
    EXPECT_EQ(nullptr, pObject);
}

TEST_F(ArchiveTest, StringLengthsAreCappedCheckedAndTerminated)
{
    struct SCase
    {
        const char* szName;
        TBytes bytes;
        const char* szText; // null: the read fails
        int nLength;
    };
    // Each case gives the bytes, the expected text or null for failure, and the expected length.
    // Only the last case succeeds: length 3 over "abc" with no NUL in the data.
    const SCase cases[] = {
        {"length 4 GiB - 1", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, nullptr, 0},
        {"length under the cap, far beyond the data", {0xFF, 0xFF, 0xFF, 0x0F, 'a', 'b', 0}, nullptr, 0},
        {"short by one byte", {4, 0, 0, 0, 'a', 'b', 'c'}, nullptr, 0},
        {"truncated length field", {4, 0, 0}, nullptr, 0},
        {"text without its NUL", {3, 0, 0, 0, 'a', 'b', 'c'}, "abc", 3},
    };
    for (const SCase& c : cases)
    {
        SLoad load(c.bytes);
        int nLength = 99;
        int nError = 99;
        const char* sz = load.pArchive->ReadString(nLength, &nError);
        if (c.szText == nullptr)
        {
            EXPECT_EQ(nullptr, sz) << c.szName;
            EXPECT_EQ(-1, nError) << c.szName;
        }
        else
        {
            ASSERT_NE(nullptr, sz) << c.szName;
            EXPECT_EQ(0, nError) << c.szName;
            EXPECT_EQ(c.nLength, nLength) << c.szName;
            // sz[nLength] is a terminator even when the data carried none.
            EXPECT_EQ('\0', sz[nLength]) << c.szName << ": always terminated";
            EXPECT_STREQ(c.szText, sz) << c.szName;
        }
    }

    // A long text arrives whole across the archive's read pieces.
    std::string longText(200000, 'q');
    // A single Z at position 123456 shows that the bytes land in their places across the read
    // pieces, not only that the length is right.
    longText[123456] = 'Z';
    SStore store;
    ASSERT_TRUE(store.pArchive->WriteString(longText.c_str()));
    SLoad load(store.Bytes());
    int nLength = 0;
    const char* sz = load.pArchive->ReadString(nLength, nullptr);
    ASSERT_NE(nullptr, sz);
    // 200000 characters plus the stored NUL.
    EXPECT_EQ(200001, nLength);
    EXPECT_EQ(longText, std::string(sz));
}

TEST_F(ArchiveTest, NestingIsBoundedWhileWritingAndReading)
{
    // A chain of nodes, each the first child of the one before.
    auto chain = [](int nDepth) {
        CTestNode* pHead = MakeNode(0, "");
        CTestNode* pTail = pHead;
        for (int i = 1; i < nDepth; ++i)
        {
            CTestNode* pNext = MakeNode(i, "");
            pTail->SetChild(0, pNext);
            pNext->Release();
            pTail = pNext;
        }
        return pHead;
    };
    // A 300-deep chain is refused while a 200-deep one is written, so the nesting bound lies
    // between these depths.
    CTestNode* pDeep = chain(300);
    SStore tooDeep;
    EXPECT_FALSE(tooDeep.pArchive->WriteObject(pDeep));
    pDeep->Release();

    CTestNode* pFine = chain(200);
    SStore fine;
    ASSERT_TRUE(fine.pArchive->WriteObject(pFine));
    pFine->Release();
    CKoRobotObject* pObject = nullptr;
    ASSERT_TRUE(LoadOne(fine.HeaderThenBody(), &pObject));
    dynamic_cast<CTestNode*>(pObject)->Release();

    // Hand-made records nested 300 deep must be refused, not recursed into.
    const int nDepth = 300;
    // One node class and 300 entries, all of class 0. Then come 300 node records, each new with
    // its own index, value 0, an empty name and a presence byte of 1 that opens the next record.
    TBytes bytes;
    AppendU16(bytes, 1);
    AppendText(bytes, g_szNodeGUID);
    AppendU16(bytes, nDepth);
    for (int i = 0; i < nDepth; ++i)
    {
        AppendU64(bytes, 0x1000u + i);
        AppendU16(bytes, 0);
    }
    for (int i = 0; i < nDepth; ++i)
    {
        // The object index i takes two bytes, low byte first.
        const TBytes record = {1, 1, static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                               0, 0, 0, 0, // value
                               0, 0, 0, 0, // empty name
                               1};         // a first child follows
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    pObject = nullptr;
    // Nothing may be handed out, and TearDown's node count shows that every node created before
    // the refusal was freed.
    EXPECT_FALSE(LoadOne(bytes, &pObject));
    EXPECT_EQ(nullptr, pObject);
}

TEST_F(ArchiveTest, TablesHoldAtMost65535Entries)
{
    // 65536 distinct leaves, so each WriteObject below sees a new address.
    std::vector<CTestLeaf> leaves(65536);
    SStore store;
    for (size_t i = 0; i < 65535; ++i)
        ASSERT_TRUE(store.pArchive->WriteObject(&leaves[i])) << i;
    // The 65536th distinct object is refused: the table holds at most 65535 entries.
    EXPECT_FALSE(store.pArchive->WriteObject(&leaves[65535]));
    // A repeat of an object already written adds no entry.
    EXPECT_TRUE(store.pArchive->WriteObject(&leaves[0])) << "a repeat still fits";

    const TBytes bytes = store.HeaderThenBody();
    SLoad load(bytes);
    ASSERT_TRUE(load.pArchive->ReadMapHeader());
    // The same header again would pass 65,535 entries.
    SLoad twice(bytes);
    ASSERT_TRUE(twice.pArchive->ReadMapHeader());
    // Rewinds and reads the same header into the same archive again. The entries would then pass
    // 65535, so this read is refused.
    twice.pFile->Seek(0, IKoRobotFile::eKoSeekBegin);
    EXPECT_FALSE(twice.pArchive->ReadMapHeader());
}

// A class text longer than any reader accepts would make an archive that
// cannot be loaded: such an object is refused while writing.
TEST_F(ArchiveTest, ClassTextsThatNoReaderAcceptsAreRefusedWhileWriting)
{
    struct SCase
    {
        size_t nLength;
        bool bWritten;
    };
    const SCase cases[] = {{CKoRobotArchive::KO_MAX_CLASS_TEXT, true}, {CKoRobotArchive::KO_MAX_CLASS_TEXT + 1, false}};
    for (const SCase& c : cases)
    {
        // These are static because the local class CLong can use the enclosing function's statics
        // but not its locals; s_class points at s_text's buffer.
        static std::string s_text;
        s_text.assign(c.nLength, 'c');
        static SKoRuntimeClass s_class = {nullptr, nullptr, nullptr, nullptr};
        s_class.szGUID = s_text.c_str();
        struct CLong : public CKoRobotObject, public IKoRobotSerialize
        {
            SKoRuntimeClass* GetRuntimeClass() override { return &s_class; }
            bool Serialize(IKoRobotArchive*) override { return true; }
        } object;
        SStore store;
        EXPECT_EQ(c.bWritten, store.pArchive->WriteObject(&object)) << c.nLength;
        SLoad load(store.HeaderThenBody());
        // Even when the write was refused, the header built from what was written still loads.
        EXPECT_TRUE(load.pArchive->ReadMapHeader()) << c.nLength << ": what was written loads";
    }
}

TEST_F(ArchiveTest, WithoutAFileEverythingFails)
{
    IKoRobotArchive* pArchive = nullptr;
    ASSERT_TRUE(KoCreateRobotArchive(&pArchive));
    unsigned char by = 0;
    int nLength = 5;
    int nError = 5;
    CKoRobotObject* pObject = nullptr;
    CTestLeaf leaf(1);
    // With no file attached, the archive is neither storing nor loading and every call fails. Read
    // returns -1, and ReadString gives null with nError -1.
    EXPECT_FALSE(pArchive->IsStoring());
    EXPECT_FALSE(pArchive->IsLoading());
    EXPECT_FALSE(pArchive->Write(&by, 1));
    EXPECT_EQ(-1, pArchive->Read(&by, 1));
    EXPECT_FALSE(pArchive->WriteString("x"));
    EXPECT_EQ(nullptr, pArchive->ReadString(nLength, &nError));
    EXPECT_EQ(-1, nError);
    EXPECT_FALSE(pArchive->WriteObject(&leaf));
    EXPECT_FALSE(pArchive->ReadObject(&pObject));
    EXPECT_FALSE(pArchive->WriteMapHeader());
    EXPECT_FALSE(pArchive->ReadMapHeader());
    pArchive->Flush();
    pArchive->Detach();
    // A null file is refused.
    EXPECT_FALSE(pArchive->Attach(nullptr, true));

    IKoRobotMemFile* pFile = nullptr;
    ASSERT_TRUE(KoCreateRobotMemFile(&pFile));
    ASSERT_TRUE(pArchive->Attach(pFile, true));
    // While a file is attached, a second Attach fails and the archive stays in storing mode.
    EXPECT_FALSE(pArchive->Attach(pFile, false)) << "a second file";
    EXPECT_TRUE(pArchive->IsStoring());
    EXPECT_FALSE(pArchive->IsLoading());
    pArchive->Release();
    pFile->Release();
}
