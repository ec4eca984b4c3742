/* plugin_api.h - the binary interface between the zelkserver core and its plugins.
 *
 * A plugin is a shared library ("*.so") in the directory "plugins" beside the
 * zelkserver executable. It exports up to eight plain C functions, looked up
 * by these exact names; only Load is required. An export the plugin leaves out
 * is never called: the core acts as if it had answered with an all-zero
 * response block (so a missing Write or IOCTL never keeps a payload).
 *
 *   #  export   called                                      request / response
 *   0  "Load"   once, at start-up, on the starting thread   LoadContext / PluginInfo
 *   1  "Unload" once, at stop, after every plugin's Close    UnloadRequest / UnloadResponse
 *   2  "Open"   once, after every plugin is loaded           OpenRequest / OpenResponse
 *   3  "Close"  once, at stop, in close order (mask 5 desc.)  CloseRequest / CloseResponse
 *   4  "Read"   on call threads: once when the core's        ReadRequest / ReadResponse
 *               supervision starts, and per matching request
 *   5  "Write"  on the delivery thread, per queued message   WriteRequest / WriteResponse
 *   6  "Seek"   never                                        -
 *   7  "IOCTL"  op 1 on a call thread right after Load;      IoctlRequest / IoctlResponse
 *               ops 2 and 3 on the delivery thread
 *
 * Every entry point takes (request block, response block) and returns int32_t;
 * only Load's result is looked at (0 = success). Blocks live only for the call:
 * keep no pointer to them. The core fills every field of the blocks it passes
 * (zero where the tables say nothing else).
 *
 * Lifecycle a plugin sees, in order:
 *   1. Load. Return 0 and fill PluginInfo (id, masks, flags). If Load fails or
 *      the id is taken, nothing else is ever called, not even Unload.
 *   2. IOCTL operation 1 on its own call thread, if startIoctlThread is set.
 *   3. Open, in table order.
 *   4. Deliveries (Write, IOCTL ops 2/3) on the one delivery thread, and Read
 *      calls on call threads, possibly at the same time. Deliveries and the
 *      start-up Read (request ID 0) begin once every Open has returned; a
 *      request's Read can come earlier (below).
 *   5. Close, after delivery has ended.
 *   6. Unload, after every plugin is closed; the library is released right
 *      after it (once the plugin's own call threads have returned).
 *
 * Read before Open: a plugin is in the plugin table from the moment its Load
 * is accepted (right after its IOCTL op 1, if any, has been started). A
 * request posted from then on, by any plugin and from any thread (a Load of
 * a plugin loaded later, an IOCTL op 1, an Open, a plugin's own thread), is
 * handed at once to every plugin in the table that takes it, opened or not:
 * its Read can come before the plugin's Open, or while Open runs. Requests
 * posted before it is in the table never reach it (they are not kept).
 * A Read that needs what Open sets up must check for it (an atomic flag set
 * at the end of Open, say) and answer nothing until then.
 *
 * Threading: the post function (LoadContext.post) may be called from any
 * thread, from the start of Load to the end of Unload, also from inside any
 * entry point, including Write: such a post is queued and delivered after the
 * current message. Read, IOCTL, Write and post calls may run concurrently.
 *
 * Exceptions: an entry point should not throw. A C++ exception that leaves
 * one (std::bad_alloc in a C++ plugin, say) is stopped at the call, on
 * whichever thread, and logged as an error naming the plugin, its ID, the
 * entry point and what(); the call counts as failed, its response block as
 * the core passed it: Load refused, Open reported as OpenCode -1, Write and
 * IOCTL as retain 0 (whatever was written before the throw). The plugin
 * still gets every later call. A thread ended inside a call (pthread_exit)
 * is let go.
 *
 * Payloads: a Write or IOCTL op 2/3 carries the bus's one shared copy. Answer
 * retain = 0 and do not touch it after returning; or answer retain != 0, keep
 * reading it (never change or free it) and later post a release: flags exactly
 * FLAG_RELEASE, payload = the address received, sourceId = your plugin ID.
 * A Read carries a private copy valid until Read returns.
 *
 * Layouts: tables give offsets for 32-bit and 64-bit builds. Pointer fields
 * are as wide as a pointer; every block keeps its natural C alignment, and its
 * size word holds its real sizeof in that build. Compiles as C99 and as C++.
 */
#ifndef ZELK_PLUGIN_API_H
#define ZELK_PLUGIN_API_H

#include <zelkserver/message.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOAD_CONTEXT_VERSION 2u
#define PLUGIN_BLOCK_VERSION 1u /* every block other than LoadContext */

typedef enum EntryPoint {
    ENTRY_LOAD = 0,
    ENTRY_UNLOAD = 1,
    ENTRY_OPEN = 2,
    ENTRY_CLOSE = 3,
    ENTRY_READ = 4,
    ENTRY_WRITE = 5,
    ENTRY_SEEK = 6,
    ENTRY_IOCTL = 7,
    ENTRY_POINT_COUNT = 8
} EntryPoint;

/* The export names by EntryPoint number, as an array initialiser:
 *   static const char *const names[ENTRY_POINT_COUNT] = ENTRY_POINT_NAME_LIST; */
#define ENTRY_POINT_NAME_LIST {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"}

/* LoadContext: first argument of Load.
 *   off32 off64 field       set by  meaning
 *   0     0     size        core    sizeof(LoadContext): 16 / 24
 *   4     4     version     core    LOAD_CONTEXT_VERSION (2)
 *   8     8     coreHandle  core    the core's address; opaque, never taken back
 *   12    16    post        core    the post function; valid until Unload ends */
typedef struct LoadContext {
    uint32_t size;
    uint32_t version;
    void *coreHandle;
    PostFunctionPtr post;
} LoadContext;

/* PluginInfo (64 bytes): second argument of Load, zero-filled by the core
 * (size, version set); the plugin fills it in. The core keeps a copy.
 *   off  field             meaning
 *   8    id                bus ID, unique among loaded plugins; not CORE_ID.
 *                          0x00060000 is placed first in the plugin table.
 *   12   masks[0..8]       subscription masks selected by FLAG_MASK0..8;
 *                          masks[5] is also the close-order key (descending)
 *   48   reserved0         not read
 *   52   startIoctlThread  non-zero: IOCTL op 1 on a call thread after Load
 *   53   reserved1         not read
 *   54   acceptsRead       non-zero: takes Read calls (start-up and requests)
 *   55   acceptsWrite      non-zero: takes Write deliveries matching its masks
 *   56   reserved2         not read
 *   60   error             non-zero refuses the plugin whatever Load returned */
typedef struct PluginInfo {
    uint32_t size;
    uint32_t version;
    uint32_t id;
    uint32_t masks[MASK_COUNT];
    uint32_t reserved0;
    uint8_t startIoctlThread;
    uint8_t reserved1;
    uint8_t acceptsRead;
    uint8_t acceptsWrite;
    uint32_t reserved2;
    int32_t error;
} PluginInfo;

/* UnloadRequest (8): size, version.  UnloadResponse (12): size, version, 0. */
typedef struct UnloadRequest {
    uint32_t size;
    uint32_t version;
} UnloadRequest;

typedef struct UnloadResponse {
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
} UnloadResponse;

/* OpenRequest (20): size, version, three words 0.
 * OpenResponse (16): size, version, two words 0; nothing is read back.
 * Open's return value is reported as the plugin's OpenCode. */
typedef struct OpenRequest {
    uint32_t size;
    uint32_t version;
    uint32_t reserved[3];
} OpenRequest;

typedef struct OpenResponse {
    uint32_t size;
    uint32_t version;
    uint32_t reserved[2];
} OpenResponse;

/* CloseRequest (12) and CloseResponse (12): size, version, one word 0. */
typedef struct CloseRequest {
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
} CloseRequest;

typedef struct CloseResponse {
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
} CloseResponse;

/* ReadRequest
 *   off32 off64 field         meaning
 *   0     0     size          28 / 40
 *   4     4     version       1
 *   8     8     reserved      0
 *   12    12    onCallThread  1: Read always runs on a call thread
 *   16    16    payloadSize   the request's payload size, or 0
 *   20    24    payload       a private copy of the request's payload, or NULL
 *                             (non-NULL with size 0 is an empty copy); valid
 *                             until Read returns
 *   24    32    requestId     the request's ID; 0 for the start-up Read
 * ReadResponse (20): size, version, three words 0; nothing is read back. */
typedef struct ReadRequest {
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
    uint8_t onCallThread;
    uint8_t padding[3];
    uint32_t payloadSize;
    void *payload;
    uint32_t requestId;
} ReadRequest;

typedef struct ReadResponse {
    uint32_t size;
    uint32_t version;
    uint32_t reserved[3];
} ReadResponse;

/* WriteRequest: the delivered message's body from payloadSize on, unchanged.
 *   off32 off64 field         meaning
 *   0     0     size          192 / 200
 *   4     4     version       1
 *   8     8     reserved      0
 *   12    12    onCallThread  0: Write runs on the delivery thread
 *   16    16    payloadSize   message payloadSize (0 = no payload)
 *   20    24    payload       the bus's shared copy, or NULL
 *   24    32    sourceId      message sourceId
 *   28    36    requestId     message requestId
 *   32    40    flags         message flags
 *   36    44    type          message type
 *   40    48    typeData      message typeData (152 bytes)
 * WriteResponse (24 bytes)
 *   20          retain        0: done with the payload; non-zero: keeps it
 *                             until it posts a release */
typedef struct WriteRequest {
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
    uint8_t onCallThread;
    uint8_t padding[3];
    uint32_t payloadSize;
    void *payload;
    uint32_t sourceId;
    uint32_t requestId;
    uint32_t flags;
    uint32_t type;
    uint8_t typeData[MESSAGE_TYPE_DATA_SIZE];
} WriteRequest;

typedef struct WriteResponse {
    uint32_t size;
    uint32_t version;
    uint32_t reserved[3];
    uint32_t retain;
} WriteResponse;

/* IoctlRequest: bytes 12 on hold a nested argument block.
 *   off32 off64 field            op 1          ops 2 and 3
 *   0     0     size             28 / 32       28 / 32
 *   4     4     version          1             1
 *   8     8     operation        1             2 (others) or 3 (all)
 *   12    12    argumentSize     8             sizeof(IoctlRequest) - 12
 *   16    16    argumentVersion  1             1
 *   20    20    payloadSize      0             delivered payload size
 *   24    24    payload          NULL          the bus's shared copy, or NULL
 * IoctlResponse (28 bytes, all operations)
 *   8           operation        as in the request
 *   12          reserved         0
 *   16          retain           ops 2 and 3: as WriteResponse.retain
 *   20          resultSize       8
 *   24          resultVersion    1 */
typedef struct IoctlRequest {
    uint32_t size;
    uint32_t version;
    uint32_t operation;
    uint32_t argumentSize;
    uint32_t argumentVersion;
    uint32_t payloadSize;
    void *payload;
} IoctlRequest;

typedef struct IoctlResponse {
    uint32_t size;
    uint32_t version;
    uint32_t operation;
    uint32_t reserved;
    uint32_t retain;
    uint32_t resultSize;
    uint32_t resultVersion;
} IoctlResponse;

#define IOCTL_START 1u        /* op 1: the call a plugin asks for at load */
#define IOCTL_DELIVER_OTHERS 2u
#define IOCTL_DELIVER_ALL 3u
#define IOCTL_START_ARGUMENT_SIZE 8u
#define IOCTL_RESULT_SIZE 8u

/* Entry-point signatures, for plugin authors' own declarations. */
typedef int32_t (*LoadFunction)(LoadContext *, PluginInfo *);
typedef int32_t (*UnloadFunction)(UnloadRequest *, UnloadResponse *);
typedef int32_t (*OpenFunction)(OpenRequest *, OpenResponse *);
typedef int32_t (*CloseFunction)(CloseRequest *, CloseResponse *);
typedef int32_t (*ReadFunction)(ReadRequest *, ReadResponse *);
typedef int32_t (*WriteFunction)(WriteRequest *, WriteResponse *);
typedef int32_t (*IoctlFunction)(IoctlRequest *, IoctlResponse *);

#ifdef __cplusplus
#define ZELK_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define ZELK_EXPORT __attribute__((visibility("default")))
#endif

/* Layout checks for both widths. */
ZELK_STATIC_ASSERT(sizeof(PluginInfo) == 64, "PluginInfo is 64 bytes");
ZELK_STATIC_ASSERT(offsetof(PluginInfo, id) == 8, "id at 8");
ZELK_STATIC_ASSERT(offsetof(PluginInfo, masks) == 12, "masks at 12");
ZELK_STATIC_ASSERT(offsetof(PluginInfo, startIoctlThread) == 52, "startIoctlThread at 52");
ZELK_STATIC_ASSERT(offsetof(PluginInfo, acceptsRead) == 54, "acceptsRead at 54");
ZELK_STATIC_ASSERT(offsetof(PluginInfo, acceptsWrite) == 55, "acceptsWrite at 55");
ZELK_STATIC_ASSERT(offsetof(PluginInfo, error) == 60, "error at 60");
ZELK_STATIC_ASSERT(sizeof(UnloadRequest) == 8, "UnloadRequest is 8 bytes");
ZELK_STATIC_ASSERT(sizeof(UnloadResponse) == 12, "UnloadResponse is 12 bytes");
ZELK_STATIC_ASSERT(sizeof(OpenRequest) == 20, "OpenRequest is 20 bytes");
ZELK_STATIC_ASSERT(sizeof(OpenResponse) == 16, "OpenResponse is 16 bytes");
ZELK_STATIC_ASSERT(sizeof(CloseRequest) == 12, "CloseRequest is 12 bytes");
ZELK_STATIC_ASSERT(sizeof(CloseResponse) == 12, "CloseResponse is 12 bytes");
ZELK_STATIC_ASSERT(sizeof(ReadResponse) == 20, "ReadResponse is 20 bytes");
ZELK_STATIC_ASSERT(offsetof(ReadRequest, onCallThread) == 12, "onCallThread at 12");
ZELK_STATIC_ASSERT(offsetof(ReadRequest, payloadSize) == 16, "Read payloadSize at 16");
ZELK_STATIC_ASSERT(sizeof(WriteResponse) == 24, "WriteResponse is 24 bytes");
ZELK_STATIC_ASSERT(offsetof(WriteResponse, retain) == 20, "Write retain at 20");
ZELK_STATIC_ASSERT(offsetof(WriteRequest, onCallThread) == 12, "onCallThread at 12");
ZELK_STATIC_ASSERT(offsetof(WriteRequest, payloadSize) == 16, "Write payloadSize at 16");
ZELK_STATIC_ASSERT(sizeof(WriteRequest) - offsetof(WriteRequest, payloadSize) ==
                       sizeof(Message) - offsetof(Message, payloadSize),
                   "WriteRequest carries the message body unchanged");
ZELK_STATIC_ASSERT(offsetof(IoctlRequest, argumentSize) == 12, "argumentSize at 12");
ZELK_STATIC_ASSERT(offsetof(IoctlRequest, payloadSize) == 20, "Ioctl payloadSize at 20");
ZELK_STATIC_ASSERT(sizeof(IoctlResponse) == 28, "IoctlResponse is 28 bytes");
ZELK_STATIC_ASSERT(offsetof(IoctlResponse, retain) == 16, "Ioctl retain at 16");
ZELK_STATIC_ASSERT(offsetof(IoctlResponse, resultSize) == 20, "resultSize at 20");

#if UINTPTR_MAX == 0xFFFFFFFFu
ZELK_STATIC_ASSERT(sizeof(LoadContext) == 16, "LoadContext is 16 bytes");
ZELK_STATIC_ASSERT(offsetof(LoadContext, post) == 12, "post at 12");
ZELK_STATIC_ASSERT(sizeof(ReadRequest) == 28, "ReadRequest is 28 bytes");
ZELK_STATIC_ASSERT(offsetof(ReadRequest, payload) == 20, "Read payload at 20");
ZELK_STATIC_ASSERT(offsetof(ReadRequest, requestId) == 24, "Read requestId at 24");
ZELK_STATIC_ASSERT(sizeof(WriteRequest) == 192, "WriteRequest is 192 bytes");
ZELK_STATIC_ASSERT(offsetof(WriteRequest, payload) == 20, "Write payload at 20");
ZELK_STATIC_ASSERT(offsetof(WriteRequest, type) == 36, "Write type at 36");
ZELK_STATIC_ASSERT(sizeof(IoctlRequest) == 28, "IoctlRequest is 28 bytes");
#else
ZELK_STATIC_ASSERT(sizeof(LoadContext) == 24, "LoadContext is 24 bytes");
ZELK_STATIC_ASSERT(offsetof(LoadContext, coreHandle) == 8, "coreHandle at 8");
ZELK_STATIC_ASSERT(offsetof(LoadContext, post) == 16, "post at 16");
ZELK_STATIC_ASSERT(sizeof(ReadRequest) == 40, "ReadRequest is 40 bytes");
ZELK_STATIC_ASSERT(offsetof(ReadRequest, payload) == 24, "Read payload at 24");
ZELK_STATIC_ASSERT(offsetof(ReadRequest, requestId) == 32, "Read requestId at 32");
ZELK_STATIC_ASSERT(sizeof(WriteRequest) == 200, "WriteRequest is 200 bytes");
ZELK_STATIC_ASSERT(offsetof(WriteRequest, payload) == 24, "Write payload at 24");
ZELK_STATIC_ASSERT(offsetof(WriteRequest, type) == 44, "Write type at 44");
ZELK_STATIC_ASSERT(sizeof(IoctlRequest) == 32, "IoctlRequest is 32 bytes");
ZELK_STATIC_ASSERT(offsetof(IoctlRequest, payload) == 24, "Ioctl payload at 24");
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLUGIN_API_H */
