// probe.h - the examination of one library, run inside a child process of its own.
//
// The child reports to the parent through a pipe, one text line per record,
// each written with one write(2) (shorter than PIPE_BUF, so lines from
// several plugin threads never interleave). Every line starts with the
// examination's token and a space: 32 hexadecimal digits the parent draws
// for each child and no one else is told, so lines the library writes into
// the pipe itself are known for what they are. The child keeps the pipe on a
// descriptor of a random number and closes every other one it inherited
// beyond standard input, output and error.
//
//   enter STAGE                      about to open the library or call an export
//   open-failed MESSAGE              the dynamic loader's reason
//   exports NAME...                  the entry points found
//   description HEX HEX HEX HEX HEX  its zelkserver_plugin_description as the
//                                    server shows it: name, version, summary,
//                                    licence, URL ("-" for an empty one)
//   load RESULT MICROS POSTS HEX     Load returned; HEX: the 64-byte PluginInfo
//   unload RESULT POSTS              Unload returned
//   log LEVEL ID TEXT                a zelkserver_log call (newlines made spaces)
//   done                             the examination ended normally
#pragma once

#include <string>

// The stage before any export is called: the dynamic loader opening the
// library (its constructors run there). The other stages are export names.
inline constexpr const char *STAGE_OPEN = "dlopen";

// Record tags, shared by both sides.
inline constexpr const char *RECORD_ENTER = "enter";
inline constexpr const char *RECORD_OPEN_FAILED = "open-failed";
inline constexpr const char *RECORD_EXPORTS = "exports";
inline constexpr const char *RECORD_DESCRIPTION = "description";
inline constexpr const char *RECORD_LOAD = "load";
inline constexpr const char *RECORD_UNLOAD = "unload";
inline constexpr const char *RECORD_LOG = "log";
inline constexpr const char *RECORD_DONE = "done";

// A fresh token for one examination, drawn by the parent.
std::string newChannelToken();

// In the child: enters workingDirectory, opens the library at path, calls
// Load with a post function that only counts, then Unload after a successful
// Load, reporting on fd with lines that start with token. Never returns; the
// child ends with _exit.
[[noreturn]] void runProbe(const std::string &path, const std::string &workingDirectory, int fd,
                           const std::string &token);
