// server_app.cpp - the application object (placeholder).
