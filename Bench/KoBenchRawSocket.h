#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// The plain loopback socket calls that the benchmarks' raw baselines are
// built from, so that every baseline pays exactly what a hand-written host
// would.
namespace KoBench
{
inline int _Connect(uint16_t nPort)
{
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    sAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sAddress.sin_port = htons(nPort);
    if (connect(nFd, reinterpret_cast<sockaddr*>(&sAddress), sizeof(sAddress)) != 0)
    {
        close(nFd);
        return -1;
    }
    const int nOne = 1;
    setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    return nFd;
}

inline bool _ReadAll(int nFd, unsigned char* p, size_t n)
{
    while (n > 0)
    {
        const ssize_t nRead = recv(nFd, p, n, 0);
        if (nRead <= 0)
            return false;
        p += nRead;
        n -= static_cast<size_t>(nRead);
    }
    return true;
}

inline bool _WriteAll(int nFd, const unsigned char* p, size_t n)
{
    while (n > 0)
    {
        const ssize_t nSent = send(nFd, p, n, MSG_NOSIGNAL);
        if (nSent <= 0)
            return false;
        p += nSent;
        n -= static_cast<size_t>(nSent);
    }
    return true;
}
}  // namespace KoBench
