/* crash_in_open.c - a plugin whose Open crashes the process with SIGSEGV, as
 * a plugin that dereferences a bad pointer would. The default disposition is
 * put back first, so that a sanitizer's handler cannot turn the crash into an
 * ordinary exit. */
#include <signal.h>

#include <zelkserver/plugin_api.h>

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    info->id = 0x00C40000u;
    return 0;
}

ZELK_EXPORT int32_t Open(OpenRequest *request, OpenResponse *response)
{
    (void)request;
    (void)response;
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 0;
}
