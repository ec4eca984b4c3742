// media_thread.cpp - naming the calling thread.
#include "media_thread.h"

#include <pthread.h>

void nameThisThread(const char *role, const std::string &what)
{
    std::string name = what.empty() ? std::string(role) : std::string(role) + " " + what;
    // pthread_setname_np rejects an overlong name outright, so it is cut here, losing the end of
    // what first.
    if (name.size() > THREAD_NAME_MAX)
        name.resize(THREAD_NAME_MAX);
    pthread_setname_np(pthread_self(), name.c_str());
}
