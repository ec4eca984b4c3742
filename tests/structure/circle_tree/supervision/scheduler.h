#pragma once
#include "supervision/clock.h"
