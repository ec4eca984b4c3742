/* small_ram.c - preloaded into the server by the soak run: sysinfo() reports
 * the total RAM given in ZELK_SOAK_TOTAL_RAM (bytes), so that the memory
 * threshold derived from it is one a short run can cross. Everything else
 * sysinfo() says is the machine's own. Only this preload reads the variable;
 * the server reads none. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/sysinfo.h>

int sysinfo(struct sysinfo *info)
{
    int (*real)(struct sysinfo *) = (int (*)(struct sysinfo *))dlsym(RTLD_NEXT, "sysinfo");
    const char *total = getenv("ZELK_SOAK_TOTAL_RAM");
    int result;
    if (real == NULL)
        return -1;
    result = real(info);
    if (result == 0 && total != NULL) {
        info->mem_unit = 1;
        info->totalram = strtoul(total, NULL, 10);
    }
    return result;
}
