#include "supervision/clock.h"
#include "supervision/scheduler.h"
