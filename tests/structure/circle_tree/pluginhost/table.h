#pragma once
#include "core/counters.h"
