/* syslog_recorder.c - preloaded into a daemon under test: records every
 * syslog call, one line each, in the file named by ZELK_SYSLOG_RECORD:
 *   identity <TAB> options <TAB> facility <TAB> priority <TAB> text
 * Like the C library, closelog forgets the identity and options. A socket
 * connected to /dev/log (what the daemon writes to without syslog()) is
 * connected to the socket ZELK_SYSLOG_SOCKET names instead, when set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *current_ident;
static int current_options = -1;
static int current_facility = -1;

void openlog(const char *ident, int options, int facility)
{
    current_ident = ident;
    current_options = options;
    current_facility = facility;
}

void closelog(void)
{
    current_ident = NULL;
    current_options = -1;
}

void vsyslog(int priority, const char *format, va_list args)
{
    const char *path = getenv("ZELK_SYSLOG_RECORD");
    char text[1024], line[1200];
    int fd, length;
    if (path == NULL)
        return;
    vsnprintf(text, sizeof text, format, args);
    length = snprintf(line, sizeof line, "%s\t%d\t%d\t%d\t%s\n",
                      current_ident ? current_ident : "(none)", current_options,
                      current_facility, priority, text);
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)length) < 0) {
    }
    close(fd);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    va_list args;
    (void)flag;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list args)
{
    (void)flag;
    vsyslog(priority, format, args);
}

int connect(int fd, const struct sockaddr *address, socklen_t length)
{
    typedef int (*ConnectFunction)(int, const struct sockaddr *, socklen_t);
    static ConnectFunction next;
    const char *redirect = getenv("ZELK_SYSLOG_SOCKET");
    const struct sockaddr_un *local = (const struct sockaddr_un *)address;
    struct sockaddr_un replaced;
    if (next == NULL)
        next = (ConnectFunction)dlsym(RTLD_NEXT, "connect");
    if (redirect != NULL && address != NULL && address->sa_family == AF_UNIX &&
        strcmp(local->sun_path, "/dev/log") == 0 && strlen(redirect) < sizeof replaced.sun_path) {
        memset(&replaced, 0, sizeof replaced);
        replaced.sun_family = AF_UNIX;
        strcpy(replaced.sun_path, redirect);
        return next(fd, (const struct sockaddr *)&replaced, sizeof replaced);
    }
    return next(fd, address, length);
}
