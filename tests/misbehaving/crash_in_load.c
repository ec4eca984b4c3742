/* crash_in_load.c - a plugin whose Load crashes the process with SIGSEGV, as
 * crash_in_open.c does in Open. */
#include <signal.h>

#include <zelkserver/plugin_api.h>

ZELK_EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    (void)context;
    (void)info;
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 0;
}
