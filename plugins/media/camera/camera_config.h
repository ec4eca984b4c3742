// camera_config.h - the cameras of cameras.conf: one section per camera.
#pragma once

#include <string>
#include <vector>

struct CameraConfig {
    std::string name;      // the section's name: names the camera everywhere
    std::string url;       // rtsp://, rtsps://, http(s):// or a file path
    std::string transport; // "tcp" (default) or "udp": RTSP only
    int livenessSeconds = 10;
    std::string username;  // empty: none, or as the URL gives them
    std::string password;  // never logged

    bool operator==(const CameraConfig &) const = default;
};

struct CamerasResult {
    std::vector<CameraConfig> cameras;
    std::string error; // "file:line: why" when the file was refused
};

// Reads the file; a missing file gives no cameras. Every section needs a
// url; known keys are url, transport, liveness (1 to 3600 s), username,
// password; any other key, a key given twice, a key outside a section or
// a bad value refuses the whole file. No error text shows a password.
CamerasResult readCamerasConf(const std::string &path);

// The URL to open: the user name and password put into an RTSP or HTTP URL
// that has none (percent-encoded).
std::string openUrl(const CameraConfig &camera);

// The URL as logs show it: any user name and password left out.
std::string shownUrl(const std::string &url);
