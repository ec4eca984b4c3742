// main.cpp - the process entry: the framework creates and runs qsServerApp.
#include "app/server_app.h"

wxIMPLEMENT_APP_CONSOLE(qsServerApp);
