#pragma once

#include <vector>

#include "IKoRobotArchive.h"
#include "IKoRobotFile.h"

// Records through the library's own archive on a memory file: what an
// object stores, and whether it loads from given bytes. A load sees exactly
// the bytes given, so a cut record shows as a short read.
namespace KoTestArchive
{

inline std::vector<unsigned char> Store(IKoRobotSerialize* pObject, bool* pbResult = nullptr)
{
    std::vector<unsigned char> vecBytes;
    IKoRobotMemFile* pFile = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    if (KoCreateRobotMemFile(&pFile) && pFile->OpenWriteFile(4096) && KoCreateRobotArchive(&pArchive) &&
        pArchive->Attach(pFile, true))
    {
        const bool bResult = pObject->Serialize(pArchive);
        if (pbResult != nullptr)
            *pbResult = bResult;
        long long nLength = 0;
        pFile->GetMemData(nullptr, nLength);
        vecBytes.resize(static_cast<size_t>(nLength));
        if (nLength > 0)
            pFile->GetMemData(reinterpret_cast<char*>(vecBytes.data()), nLength);
        pArchive->Detach();
    }
    KoRefRelease(&pArchive);
    KoRefRelease(&pFile);
    return vecBytes;
}

inline bool Load(IKoRobotSerialize* pObject, std::vector<unsigned char> vecBytes)
{
    IKoRobotMemFile* pFile = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    bool bResult = false;
    // A memory file cannot be opened over nothing; an empty record is an
    // empty file that was opened for writing.
    if (KoCreateRobotMemFile(&pFile) &&
        (vecBytes.empty() ? pFile->OpenWriteFile(16)
                          : pFile->OpenMemFile(vecBytes.data(), static_cast<long long>(vecBytes.size()), false)) &&
        KoCreateRobotArchive(&pArchive) && pArchive->Attach(pFile, false))
    {
        bResult = pObject->Serialize(pArchive);
        pArchive->Detach();
    }
    KoRefRelease(&pArchive);
    KoRefRelease(&pFile);
    return bResult;
}

} // namespace KoTestArchive
