// Copying between addresses of this process that may be bad, without faulting.
// The kernel stand-in uses it for a pseudo-process's user memory, the client
// library for the up-calls through which the machine reads and writes it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pelgar {

// Copies length bytes; false when either side is not readable or writable.
// `sourceIsForeign` says which side may be bad (the other is ours and sound).
// process_vm_readv/writev on our own process does it; where they are not
// permitted, a pipe does (write and read answer EFAULT on a bad address).
inline bool SafeCopy(void* destination, const void* source, size_t length, bool sourceIsForeign)
{
    if (length == 0)
        return true;
    iovec local{sourceIsForeign ? destination : const_cast<void*>(source), length};
    iovec remote{sourceIsForeign ? const_cast<void*>(source) : destination, length};
    ssize_t n = sourceIsForeign ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                                : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(length))
        return true;
    if (n >= 0 || (errno != EPERM && errno != ENOSYS))
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    bool ok = true;
    auto* from = static_cast<const char*>(source);
    auto* to = static_cast<char*>(destination);
    while (ok && length) {
        const size_t chunk = std::min<size_t>(length, 4096);
        ok = write(fds[1], from, chunk) == static_cast<ssize_t>(chunk) &&
             read(fds[0], to, chunk) == static_cast<ssize_t>(chunk);
        from += chunk;
        to += chunk;
        length -= chunk;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

} // namespace pelgar
