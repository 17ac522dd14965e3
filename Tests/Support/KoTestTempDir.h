/*
 * Makes a folder with mkdtemp and resolves it with realpath, and removes it depth-first in the
 * destructor. If either step fails the path stays empty and IsValid reports false. Free helpers
 * write, read and test files inside it.
 */
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

// A fresh folder under the system's temporary directory, removed with its
// content when the test ends. Its path is canonical, so it compares equal
// to what getcwd reports after changing into it.
class CKoTestTempDir
{
public:
    CKoTestTempDir()
    {
        const char* szBase = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place,
        // hence the writable buffer.
        std::string strTemplate = std::string(szBase != nullptr && szBase[0] != '\0' ? szBase : "/tmp") +
                                  "/korobot_test_XXXXXX";
        if (mkdtemp(&strTemplate[0]) != nullptr)
        {
            char szReal[PATH_MAX];
            if (realpath(strTemplate.c_str(), szReal) != nullptr)
                m_strPath = szReal;
        }
    }

    ~CKoTestTempDir()
    {
        // FTW_DEPTH visits entries before their folder, so each folder is empty when removed;
        // FTW_PHYS removes a symlink rather than following it.
        if (!m_strPath.empty())
            nftw(m_strPath.c_str(), &_Remove, 16, FTW_DEPTH | FTW_PHYS);
    }

    CKoTestTempDir(const CKoTestTempDir&) = delete;
    CKoTestTempDir& operator=(const CKoTestTempDir&) = delete;

    bool IsValid() const { return !m_strPath.empty(); }
    const std::string& Path() const { return m_strPath; }
    std::string Join(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    static int _Remove(const char* szPath, const struct stat*, int, struct FTW*)
    {
        // Owner permissions come back first, so a folder a test made unwritable can still be
        // emptied; errors are ignored and 0 keeps the walk going.
        chmod(szPath, 0700);
        ::remove(szPath);
        return 0;
    }

    std::string m_strPath;
};

inline bool KoTestWriteText(const std::string& strPath, const std::string& strContent)
{
    std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
    file << strContent;
    // False if the file could not be opened or written.
    return static_cast<bool>(file);
}

inline std::string KoTestReadText(const std::string& strPath)
{
    std::ifstream file(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline bool KoTestIsDir(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool KoTestExists(const std::string& strPath)
{
    struct stat st;
    // lstat, so a dangling symlink still counts as existing, whereas KoTestIsDir follows links.
    return lstat(strPath.c_str(), &st) == 0;
}
