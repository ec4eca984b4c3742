// main.cpp - placeholder entry until the application object lands.
#include <cstdio>

#include "core/core.h"

int main(int, char **argv)
{
    Core core{wxFileName(argv[0])};
    std::puts("starting the core...");
    core.Start();
    core.Stop();
    return 0;
}
