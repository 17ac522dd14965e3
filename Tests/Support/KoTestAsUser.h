#pragma once

#include <cerrno>
#include <string>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Permission checks mean nothing to root, and CI runs as root. A test that
// needs the rules an ordinary user meets runs its body through
// KoTestRunAsUser: in a child process that has dropped to the unprivileged
// account "nobody" when the test runs as root, or as the calling user
// otherwise.
//
// The body runs after fork, so it makes no gtest assertion (that would be
// lost with the child) and reports through its result instead: 0 when every
// check held, otherwise a number of the caller's choice that names the
// first check that failed. The parent asserts on that number. Everything
// the body needs (paths, data) is prepared before the call. A child forked
// from a process with other threads may use only async-signal-safe
// functions (another thread may have held the allocator's lock at the
// fork), so KoTestRunAsUser forks only while the caller is the process's
// one thread, and then the body may call anything.
struct SKoTestChildResult
{
    // False when the body could not be run: no unprivileged account, other
    // threads running, or fork failed. strWhy says which.
    bool bRan = false;
    // The body's result; 125 when dropping the privileges failed, 126 when
    // the child still held root after the drop.
    int nResult = -1;
    std::string strWhy;
};

// ThreadSanitizer starts a helper thread of its own with the program's
// first thread and holds its own locks across fork, so that thread is
// allowed for.
#if defined(__SANITIZE_THREAD__)
#define KO_TEST_RUNTIME_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KO_TEST_RUNTIME_THREADS 1
#endif
#endif
#ifndef KO_TEST_RUNTIME_THREADS
#define KO_TEST_RUNTIME_THREADS 0
#endif

// Threads of the process, counted from the kernel's list.
inline int KoTestCountThreads()
{
    int nThreads = 0;
    if (DIR* pDir = opendir("/proc/self/task"))
    {
        while (const dirent* pEntry = readdir(pDir))
        {
            if (pEntry->d_name[0] != '.')
                ++nThreads;
        }
        closedir(pDir);
    }
    return nThreads;
}

// True when the process can run a body as an unprivileged user: it is one
// already, or it is root and the account "nobody" exists.
inline bool KoTestCanRunAsUser()
{
    return geteuid() != 0 || getpwnam("nobody") != nullptr;
}

template <typename TBody>
SKoTestChildResult KoTestRunAsUser(TBody body)
{
    SKoTestChildResult sResult;
    uid_t nUid = geteuid();
    gid_t nGid = getegid();
    const bool bDrop = nUid == 0;
    if (bDrop)
    {
        const passwd* pUser = getpwnam("nobody");
        if (pUser == nullptr)
        {
            sResult.strWhy = "running as root and there is no account \"nobody\" to drop to";
            return sResult;
        }
        nUid = pUser->pw_uid;
        nGid = pUser->pw_gid;
    }
    const int nThreads = KoTestCountThreads();
    if (nThreads > 1 + KO_TEST_RUNTIME_THREADS)
    {
        sResult.strWhy = "the process runs " + std::to_string(nThreads) + " threads, so fork is not safe here";
        return sResult;
    }

    const pid_t nPid = fork();
    if (nPid < 0)
    {
        sResult.strWhy = "fork failed";
        return sResult;
    }
    if (nPid == 0)
    {
        // Groups first, then the group, then the user: once the user is
        // dropped the others can no longer be changed.
        if (bDrop && (setgroups(0, nullptr) != 0 || setgid(nGid) != 0 || setuid(nUid) != 0))
            _exit(125);
        if (geteuid() == 0 || getuid() == 0)
            _exit(126);
        // _exit: no handlers of the parent's (gtest's, the leak check's) run
        // in the child.
        _exit(body());
    }
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, 0) < 0)
    {
        if (errno != EINTR)
        {
            sResult.strWhy = "waitpid failed";
            return sResult;
        }
    }
    sResult.bRan = true;
    if (WIFEXITED(nStatus))
        sResult.nResult = WEXITSTATUS(nStatus);
    else
    {
        sResult.nResult = 1000 + (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
        sResult.strWhy = "the child ended by a signal";
    }
    return sResult;
}
