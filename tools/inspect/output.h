// output.h - the inspection printed for people (a table per library) or for scripts (JSON).
#pragma once

#include <cstdio>

#include "findings.h"

void printReadable(const Inspection &inspection, std::FILE *out);
void printJson(const Inspection &inspection, std::FILE *out);
