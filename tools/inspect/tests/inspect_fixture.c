/* inspect_fixture.c - one small plugin, built under several names with one
 * fault each (chosen by FIXTURE_* definitions) for the inspection tool's tests. */
#include <zelkserver/plugin_api.h>
#include <zelkserver/plugin_health.h>
#include <zelkserver/plugin_log.h>
#include <zelkserver/plugin_statistics.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef FIXTURE_ID
#error "FIXTURE_ID: the plugin's bus ID"
#endif

#ifdef FIXTURE_UNRESOLVED
/* Defined nowhere: the dynamic loader refuses the library. */
extern void zelk_inspect_missing(void);
#endif

#if defined(FIXTURE_CRASH_IN_LOAD) || defined(FIXTURE_CRASH_IN_UNLOAD)
/* Never set: writing through it is a real segmentation fault, not a raise(). */
static int *volatile nowhere;

/* Not a sanitizer's report either, in sanitizer builds. */
__attribute__((no_sanitize("undefined"))) static void crash(void)
{
    *nowhere = 1;
}
#endif

#ifdef FIXTURE_POSTS_AND_LOGS
static PostFunctionPtr post;

static void postOne(void)
{
    Message message;
    PostResult result;
    memset(&message, 0, sizeof message);
    message.size = sizeof message;
    message.version = MESSAGE_VERSION;
    message.sourceId = FIXTURE_ID;
    message.flags = FLAG_MASK6;
    message.type = TYPE_TEXT;
    result.size = sizeof result;
    result.version = POST_RESULT_VERSION;
    post(&message, &result);
}
#endif

#ifdef FIXTURE_FORK_IN_LOAD
/* A helper process that would outlive the examination if nobody ended it; it
 * ends by itself after two minutes, so a failed test leaves nothing for good. */
static void forkSleeper(void)
{
    const pid_t helper = fork();
    if (helper == 0) {
        alarm(120);
        for (;;)
            pause();
    }
    zelkserver_log(FIXTURE_ID, ZELK_LOG_INFO, "forked %d", (int)helper);
}
#endif

#if defined(FIXTURE_FLOOD_LINES) || defined(FIXTURE_FORGE_IN_CONSTRUCTOR)
/* Whether the process pid holds the pipe named link ("pipe:[inode]") open
 * for reading: the tool holds the read end of its report channel. */
static int readsPipe(pid_t pid, const char *link)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR *fds = opendir(path);
    if (fds == NULL)
        return 0;
    int found = 0;
    for (struct dirent *entry; !found && (entry = readdir(fds)) != NULL;) {
        char entryPath[320], target[64], info[320];
        snprintf(entryPath, sizeof entryPath, "%s/%s", path, entry->d_name);
        const ssize_t length = readlink(entryPath, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (strcmp(target, link) != 0)
            continue;
        snprintf(info, sizeof info, "/proc/%d/fdinfo/%s", (int)pid, entry->d_name);
        FILE *fdinfo = fopen(info, "r");
        if (fdinfo == NULL)
            continue;
        char line[128];
        unsigned flags = 0;
        while (fgets(line, sizeof line, fdinfo) != NULL)
            if (sscanf(line, "flags: %o", &flags) == 1)
                found = (flags & O_ACCMODE) == O_RDONLY;
        fclose(fdinfo);
    }
    closedir(fds);
    return found;
}

/* Writes size bytes into the pipe whose read end the parent (the tool)
 * holds: its report channel, found as a plugin that means harm would find it,
 * and no other pipe the process may have been given. */
static void writeToToolsPipe(const char *data, size_t size)
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == NULL)
        return;
    for (struct dirent *entry; (entry = readdir(fds)) != NULL;) {
        char path[300], link[64];
        snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(path, link, sizeof link - 1);
        if (length <= 0)
            continue;
        link[length] = '\0';
        const int fd = atoi(entry->d_name);
        if (strncmp(link, "pipe:", 5) != 0 || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY ||
            !readsPipe(getppid(), link))
            continue;
        for (size_t done = 0; done < size;) {
            const ssize_t written = write(fd, data + done, size - done);
            if (written <= 0)
                break;
            done += (size_t)written;
        }
    }
    closedir(fds);
}
#endif

#ifdef FIXTURE_FORGE_IN_CONSTRUCTOR
/* Before Load is ever called, reports a Load that succeeded and the end of
 * the examination, in the tool's record lines, each after a token of the
 * right form (32 hex digits) that is not the channel's, then exits quietly. */
__attribute__((constructor)) static void forge(void)
{
    static const char TOKEN[] = "0123456789abcdef0123456789abcdef ";
    PluginInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.version = PLUGIN_BLOCK_VERSION;
    info.id = FIXTURE_ID;
    char lines[1024];
    int length = snprintf(lines, sizeof lines, "%sexports Load Unload\n%senter Load\n%sload 0 10 0 ", TOKEN, TOKEN,
                          TOKEN);
    for (size_t i = 0; i < sizeof info; ++i)
        length += snprintf(lines + length, sizeof lines - (size_t)length, "%02x", ((unsigned char *)&info)[i]);
    length += snprintf(lines + length, sizeof lines - (size_t)length, "\n%sunload 0 0\n%sdone\n", TOKEN, TOKEN);
    writeToToolsPipe(lines, (size_t)length);
    _exit(0);
}
#endif

#ifdef FIXTURE_FLOOD_LINES
#define FLOOD_THREADS 8

static void *floodLog(void *thread)
{
    static char text[FIXTURE_FLOOD_LINE_BYTES + 1];
    memset(text, 'x', FIXTURE_FLOOD_LINE_BYTES);
    for (int line = 0; FIXTURE_FLOOD_LINES < 0 || line < FIXTURE_FLOOD_LINES; ++line)
        zelkserver_log(FIXTURE_ID, ZELK_LOG_INFO, "thread %d line %d %s", (int)(intptr_t)thread, line, text);
    return NULL;
}

/* Logs from several threads at once, then writes a line longer than any
 * record into the tool's pipe (a megabyte before its newline). */
static void flood(void)
{
    pthread_t threads[FLOOD_THREADS];
    for (int i = 0; i < FLOOD_THREADS; ++i)
        pthread_create(&threads[i], NULL, floodLog, (void *)(intptr_t)i);
    for (int i = 0; i < FLOOD_THREADS; ++i)
        pthread_join(threads[i], NULL);
    const size_t size = 1u << 20;
    char *junk = malloc(size + 1);
    memset(junk, 'j', size);
    junk[size] = '\n';
    writeToToolsPipe(junk, size + 1);
    free(junk);
}
#endif

#ifndef FIXTURE_NO_LOAD
ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->id = FIXTURE_ID;
    info->masks[2] = 0x00000010u;
    info->masks[8] = 0xFFFFFFFFu;
    info->acceptsWrite = 1;
#ifdef FIXTURE_UNRESOLVED
    zelk_inspect_missing();
#endif
#ifdef FIXTURE_CRASH_IN_LOAD
    crash();
#endif
#ifdef FIXTURE_FORK_IN_LOAD
    forkSleeper();
#endif
#ifdef FIXTURE_FLOOD_LINES
    flood();
#endif
#ifdef FIXTURE_HANG_IN_LOAD
    for (;;)
        pause();
#endif
#ifdef FIXTURE_LOAD_ERROR
    info->error = FIXTURE_LOAD_ERROR;
#endif
#ifdef FIXTURE_POSTS_AND_LOGS
    post = context->post;
    postOne();
    postOne();
    zelkserver_log(FIXTURE_ID, ZELK_LOG_WARNING, "fixture %s loaded", "good");
#endif
#ifdef FIXTURE_READS_STATISTICS
    {
        /* The tool's statistics calls: an empty server, the unattributed row only. */
        ZelkStatistics bus = zelk_statistics_block();
        ZelkPluginStatistics row = zelk_plugin_statistics_block();
        const int32_t busResult = zelkserver_statistics(&bus);
        const int32_t rowResult = zelkserver_plugin_statistics(0, &row);
        zelkserver_log(FIXTURE_ID, ZELK_LOG_INFO, "statistics %d rows %u delivered %llu, row 0 %d attributed %u, row 1 %d",
                       (int)busResult, bus.pluginCount, (unsigned long long)bus.delivered, (int)rowResult,
                       row.attributed, (int)zelkserver_plugin_statistics(1, &row));
        /* and its health call, reported with the library. */
        zelkserver_plugin_health(FIXTURE_ID, ZELK_HEALTH_FAILED, "no disk\nhere");
    }
#endif
#ifdef FIXTURE_LOG_CWD
    /* Where a plugin reading its configuration file would look for it. */
    char cwd[4096];
    zelkserver_log(FIXTURE_ID, ZELK_LOG_INFO, "cwd %s", getcwd(cwd, sizeof cwd) != NULL ? cwd : "(unknown)");
#endif
#ifdef FIXTURE_LOG_INVALID_UTF8
    /* Two bytes that are not UTF-8, as a plugin logging raw data would. */
    zelkserver_log(FIXTURE_ID, ZELK_LOG_INFO, "bytes \xff\xfe end");
#endif
    return 0;
}
#endif

ZELK_EXPORT int32_t Unload(UnloadRequest *request, UnloadResponse *response)
{
    (void)request;
    (void)response;
#ifdef FIXTURE_CRASH_IN_UNLOAD
    crash();
#endif
#ifdef FIXTURE_POSTS_AND_LOGS
    postOne();
#endif
    return 0;
}

ZELK_EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    (void)request;
    response->retain = 0;
    return 0;
}
