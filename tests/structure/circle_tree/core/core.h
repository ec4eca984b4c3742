#pragma once
#include "pluginhost/table.h"
#include <zelkserver/api.h>
