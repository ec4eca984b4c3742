// descriptors.h - no descriptor of the server's reaches a program a plugin starts.
#pragma once

// Marks every descriptor above standard error close-on-exec: what the
// libraries the server uses opened without asking for it (the
// single-instance lock file, for one).
void closeOnExecAboveStandardError();
