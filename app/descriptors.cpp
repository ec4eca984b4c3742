// descriptors.cpp - no descriptor of the server's reaches a program a plugin starts.
#include "app/descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

void closeOnExecAboveStandardError()
{
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // A kernel without close_range: one descriptor at a time.
    DIR *open = ::opendir("/proc/self/fd");
    if (open == nullptr)
        return;
    while (const dirent *entry = ::readdir(open)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != ::dirfd(open))
            (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(open);
}
