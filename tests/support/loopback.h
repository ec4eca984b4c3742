// loopback.h - ports on 127.0.0.1 for tests that start real services.
#pragma once

// A port nobody listens on right now (the kernel's pick for port 0).
int freePort();
// Whether something accepts connections on 127.0.0.1 at port.
bool accepts(int port);
