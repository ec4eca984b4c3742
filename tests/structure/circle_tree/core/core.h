#pragma once
#include "pluginhost/table.h"
