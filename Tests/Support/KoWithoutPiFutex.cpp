// Runs a command as it runs on a kernel without priority-inheriting futexes:
// a seccomp filter answers ENOSYS to every priority-inheriting futex
// operation, as such a kernel does, and the command inherits the filter.
// glibc then refuses PTHREAD_PRIO_INHERIT in pthread_mutex_init, which is
// what the kit's locks and the priority tests look at.
//
//   KoWithoutPiFutex COMMAND [ARGUMENT...]
//
// Exits with the command's status; 90 when the filter cannot be set or does
// not take the protocol away, 2 on a wrong call.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "KoTestPiMutex.h"

namespace
{

// 0 where this program knows no seccomp architecture value: the filter is
// then not set, and the check that uses it skips.
#if defined(__x86_64__)
const unsigned int c_nArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned int c_nArch = AUDIT_ARCH_AARCH64;
#else
const unsigned int c_nArch = 0;
#endif

// The futex operations that take or hand over a priority-inheriting lock
// (FUTEX_LOCK_PI2 is 13 on kernels that have it).
const unsigned int c_nPiOperations[] = {FUTEX_LOCK_PI, FUTEX_UNLOCK_PI, FUTEX_TRYLOCK_PI, FUTEX_WAIT_REQUEUE_PI,
                                        FUTEX_CMP_REQUEUE_PI, 13};
const unsigned int c_nPiCount = sizeof(c_nPiOperations) / sizeof(c_nPiOperations[0]);

bool _SetFilter()
{
    if (c_nArch == 0)
    {
        errno = ENOSYS;
        return false;
    }
    // Instructions: arch check (2), syscall number (2), operation (2), one
    // compare per operation, allow, refuse.
    sock_filter sProgram[6 + c_nPiCount + 2];
    unsigned int n = 0;
    sProgram[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    // Another architecture's calls are let through: the command runs native.
    sProgram[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c_nArch, 0, 4 + c_nPiCount);
    sProgram[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    sProgram[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 2 + c_nPiCount);
    // The low half of the operation argument; the private and clock flags
    // are masked off.
    sProgram[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]));
    sProgram[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<unsigned int>(FUTEX_CMD_MASK));
    for (unsigned int i = 0; i < c_nPiCount; ++i)
    {
        // A match jumps to the refusal past the remaining compares and the
        // allow.
        const unsigned char nToRefuse = static_cast<unsigned char>(c_nPiCount - i);
        sProgram[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c_nPiOperations[i], nToRefuse, 0);
    }
    sProgram[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sProgram[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));

    sock_fprog sFilter = {};
    sFilter.len = static_cast<unsigned short>(n);
    sFilter.filter = sProgram;
    // Without root a filter needs no_new_privs, which the command keeps.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &sFilter) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: KoWithoutPiFutex COMMAND [ARGUMENT...]\n");
        return 2;
    }
    if (!_SetFilter())
    {
        std::fprintf(stderr, "KoWithoutPiFutex: cannot set the seccomp filter: %s\n", std::strerror(errno));
        return 90;
    }
    if (KoTestMayInheritPriority())
    {
        std::fprintf(stderr, "KoWithoutPiFutex: a priority-inheriting mutex can still be made\n");
        return 90;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "KoWithoutPiFutex: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 90;
}
