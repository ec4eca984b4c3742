/* fd_probe.c - a program a plugin starts, telling what it inherited: one line
 * per open descriptor above 2 ("fd 5 -> /path") and the disposition of
 * SIGPIPE ("SIGPIPE ignored" or "SIGPIPE default"), written to the file
 * named by its one argument. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define HIGHEST_FD 1024

int main(int argc, char **argv)
{
    char found[HIGHEST_FD * 64] = "";
    char line[512];
    int fd;
    FILE *status, *out;
    unsigned long long ignored = 0;
    if (argc != 2)
        return 2;
    /* Listed before this program opens anything itself. */
    for (fd = 3; fd < HIGHEST_FD; ++fd) {
        char link[64], target[256] = "?";
        ssize_t length;
        if (fcntl(fd, F_GETFD) < 0)
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        length = readlink(link, target, sizeof target - 1);
        if (length > 0)
            target[length] = '\0';
        snprintf(line, sizeof line, "fd %d -> %s\n", fd, target);
        strncat(found, line, sizeof found - strlen(found) - 1);
    }
    status = fopen("/proc/self/status", "r");
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "SigIgn:", 7) == 0)
            sscanf(line + 7, "%llx", &ignored);
    if (status != NULL)
        fclose(status);
    out = fopen(argv[1], "w");
    if (out == NULL)
        return 1;
    fputs(found, out);
    fputs(ignored & (1ULL << (SIGPIPE - 1)) ? "SIGPIPE ignored\n" : "SIGPIPE default\n", out);
    fclose(out);
    return 0;
}
