#include "KoRobotIniFileUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <mutex>
#include <new>

// The packaged SimpleIni keeps its template bodies behind SI_IMPLEMENTATION
// and ships a library of prebuilt ones; instantiating the few we use here
// keeps the kernel free of that library and its ICU dependencies.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "KoRobotIniFileUtilsPlatform.h"
#include "KoRobotUtils.h"

namespace KoRobotIniFileUtils
{
namespace
{
enum class EKoIniLoad
{
    Loaded,
    NoFile,
    Failed,
};

// Section and key names compare without regard to case, as profile files
// do on the other platform.
EKoIniLoad _LoadIni(const char* szFile, CSimpleIniA& ini)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; on the regular file we go on to read it changes nothing.
    const int fd = open(szFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? EKoIniLoad::NoFile : EKoIniLoad::Failed;
    // Only a regular file has a size the reader can trust; a directory
    // opens fine on this platform but reports a nonsense length.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        return EKoIniLoad::Failed;
    }
    FILE* pFile = fdopen(fd, "rb");
    if (pFile == nullptr)
    {
        close(fd);
        return EKoIniLoad::Failed;
    }
    SI_Error nError = SI_FAIL;
    try
    {
        nError = ini.LoadFile(pFile);
    }
    catch (const std::bad_alloc&)
    {
        nError = SI_NOMEM;
    }
    std::fclose(pFile);
    return nError >= 0 ? EKoIniLoad::Loaded : EKoIniLoad::Failed;
}

// Writers in one process take turns, so that two updates of one file cannot
// each start from the old content and lose the other's value.
std::mutex& _WriteLock()
{
    static std::mutex s_lock;
    return s_lock;
}
}  // namespace

bool _ReadIniText(const std::string& strSection, const std::string& strKey, const char* szFile,
                  std::string& strValue)
{
    CSimpleIniA ini;
    if (_LoadIni(szFile, ini) != EKoIniLoad::Loaded)
        return false;
    const char* szValue = ini.GetValue(strSection.c_str(), strKey.c_str(), nullptr);
    if (szValue == nullptr)
        return false;
    try
    {
        strValue = szValue;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

int _WriteIniText(const std::string& strSection, const std::string& strKey, const char* szValue,
                  const char* szFile)
{
    std::lock_guard<std::mutex> lock(_WriteLock());
    CSimpleIniA ini;
    if (_LoadIni(szFile, ini) == EKoIniLoad::Failed)
        return -1;
    // "key=value" without spaces, as the other platform writes its files.
    ini.SetSpaces(false);
    std::string strContent;
    try
    {
        // A null value removes the key, as the other platform's writer does.
        if (szValue == nullptr)
            ini.Delete(strSection.c_str(), strKey.c_str(), true);
        else if (ini.SetValue(strSection.c_str(), strKey.c_str(), szValue) < 0)
            return -1;
        if (ini.Save(strContent) < 0)
            return -1;
    }
    catch (const std::bad_alloc&)
    {
        return -1;
    }
    if (strContent.empty())
        strContent = "\n";
    return KoRobotUtils::WriteFile(szFile, strContent.data(), static_cast<unsigned int>(strContent.size()), false);
}

}  // namespace KoRobotIniFileUtils
