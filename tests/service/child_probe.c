/* child_probe.c - a plugin that, at Open, starts programs as plugins do and
 * leaves helper processes behind. "child_probe.conf" in the working
 * directory steers it, one "key value" per line:
 *   probe PATH      the program posix_spawn starts (fd_probe), waited for
 *   output PATH     its one argument
 *   fork_sleep 1    also fork a child without exec that sleeps for a minute;
 *                   its pid is written to "child_probe.child"
 *   stderr WORD     write the line WORD to standard error */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelkserver/plugin_api.h>

#define CHILD_PROBE_ID 0x00C50000u
#define CHILD_SLEEP_S 60

extern char **environ;

static char probe[1024], output[1024], stderrWord[1024];
static int forkSleep;

static void readConfig(void)
{
    char line[1100], key[64], value[1024];
    FILE *config = fopen("child_probe.conf", "r");
    while (config != NULL && fgets(line, sizeof line, config) != NULL) {
        if (sscanf(line, "%63s %1023s", key, value) != 2)
            continue;
        if (strcmp(key, "probe") == 0)
            snprintf(probe, sizeof probe, "%s", value);
        else if (strcmp(key, "output") == 0)
            snprintf(output, sizeof output, "%s", value);
        else if (strcmp(key, "stderr") == 0)
            snprintf(stderrWord, sizeof stderrWord, "%s", value);
        else if (strcmp(key, "fork_sleep") == 0)
            forkSleep = value[0] == '1';
    }
    if (config != NULL)
        fclose(config);
}

static void runProbe(void)
{
    char *argv[] = {probe, output, NULL};
    pid_t pid;
    if (probe[0] == '\0' || posix_spawn(&pid, probe, NULL, NULL, argv, environ) != 0)
        return;
    waitpid(pid, NULL, 0);
}

static void leaveSleepingChild(void)
{
    FILE *record;
    const pid_t pid = fork();
    if (pid == 0) {
        sleep(CHILD_SLEEP_S);
        _exit(0);
    }
    record = fopen("child_probe.child", "w");
    if (record == NULL)
        return;
    fprintf(record, "%ld\n", (long)pid);
    fclose(record);
}

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->id = CHILD_PROBE_ID;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    readConfig();
    if (stderrWord[0] != '\0')
        fprintf(stderr, "%s\n", stderrWord);
    runProbe();
    if (forkSleep)
        leaveSleepingChild();
    return 0;
}
