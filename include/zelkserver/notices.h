/* notices.h - what the core itself says on the bus, and how to recognise it.
 *
 * The core posts with sourceId CORE_ID (message.h) two kinds of notice:
 *
 *   kind        type               flags              payload
 *   text        TYPE_TEXT          FLAG_MASK6         8-bit text, no NUL
 *   document    TYPE_XML_DOCUMENT  see the table      one XML document on one
 *                                                     line, no NUL
 *
 * Texts (ZELK_TEXT_*), posted by the scheduler thread:
 *
 *   ZELK_TEXT_CLOCK_JUMP   the wall clock moved by more than 1 s between two
 *                          looks 100 ms apart; %d is the signed jump in seconds
 *   ZELK_TEXT_MEMORY_LOW   the process holds more memory than its threshold:
 *                          stream messages are refused (POST_THROTTLED)
 *   ZELK_TEXT_MEMORY_OK    60 s without a low sample: throttling has ended
 *
 * One text, posted by the main thread with FLAG_IOCTL_OTHERS, so that it
 * reaches every loaded plugin that exports IOCTL (operation 2, whatever its
 * masks; the IOCTL block carries no type, compare the bytes):
 *
 *   ZELK_TEXT_RELOAD       the operator asked for a reload (SIGHUP): read
 *                          your own configuration again; apply a valid one,
 *                          keep the old settings and log the fault otherwise.
 *                          The core's own core.xml is not read again.
 *                          Say what you did in one zelkserver_log line that
 *                          starts with ZELK_RELOAD_LINE ("reload: applied
 *                          x.conf", "reload: kept the old settings, x.conf
 *                          line 3: ..."): the server names those lines in
 *                          the status it gives the service manager.
 *
 * Documents: every one starts with "<?xml ?>" and has the root element
 * ZELK_XML_ROOT; integer attributes are signed decimals, so CORE_ID reads
 * "-2147483648".
 *
 *   document   flags              when                    content
 *   modules    FLAG_IOCTL_OTHERS  after every Open, once  Zelk Delta=0 /
 *                                                         Modules / Module
 *                                                         (Name, Version, ID)
 *                                                         / Plugin per module:
 *                                                         the core's, then one
 *                                                         per plugin (Filename,
 *                                                         Opened, OpenCode, and
 *                                                         for plugins LoadTime,
 *                                                         OpenTime, ID)
 *   setting    FLAG_IOCTL_OTHERS  scheduler start         Zelk Delta=0 /
 *                                                         Memory (ID,
 *                                                         Throttling 1|0: the
 *                                                         setting in core.xml)
 *   state      FLAG_MASK2         first cycle, and each   Zelk / Memory (ID,
 *                                 change of the state     Throttling 1|0, Time:
 *                                                         seconds since 1970)
 *
 * The helpers below recognise these on the bytes a plugin receives (a
 * pointer and a length; no NUL is needed). Compiles as C99 and as C++.
 */
#ifndef ZELK_NOTICES_H
#define ZELK_NOTICES_H

#include <stddef.h>
#include <string.h>

/* Texts. */
#define ZELK_TEXT_CLOCK_JUMP "system time changed by %d seconds"
#define ZELK_TEXT_MEMORY_LOW "available system memory is low, throttling video"
#define ZELK_TEXT_MEMORY_OK "available system memory ok, not throttling video"
#define ZELK_TEXT_RELOAD "configuration reload requested"
#define ZELK_RELOAD_LINE "reload: "

/* Element names. */
#define ZELK_XML_ROOT "Zelk"
#define ZELK_XML_MODULES "Modules"
#define ZELK_XML_MODULE "Module"
#define ZELK_XML_PLUGIN "Plugin"
#define ZELK_XML_MEMORY "Memory"

/* Attribute names. */
#define ZELK_XML_DELTA "Delta"         /* Zelk: always 0 */
#define ZELK_XML_ID "ID"               /* Module, Plugin, Memory: a bus ID */
#define ZELK_XML_NAME "Name"           /* Module: "Core" */
#define ZELK_XML_VERSION "Version"     /* Module: the core's version, a.b.c.d */
#define ZELK_XML_FILENAME "Filename"   /* Plugin: the file name, no directory */
#define ZELK_XML_OPENED "Opened"       /* Plugin: always 1 */
#define ZELK_XML_OPEN_CODE "OpenCode"  /* Plugin: what Open returned (0: none) */
#define ZELK_XML_LOAD_TIME "LoadTime"  /* Plugin: ms inside Load */
#define ZELK_XML_OPEN_TIME "OpenTime"  /* Plugin: ms inside Open */
#define ZELK_XML_THROTTLING "Throttling" /* Memory: 1 or 0 */
#define ZELK_XML_TIME "Time"           /* Memory, state only: seconds since 1970 */

/* The value of the Module's Name attribute for the core. */
#define ZELK_CORE_MODULE_NAME "Core"

/* Which core document an XML text is. */
typedef enum {
    ZELK_DOCUMENT_OTHER = 0,
    ZELK_DOCUMENT_MODULES = 1,
    ZELK_DOCUMENT_SETTING = 2,
    ZELK_DOCUMENT_STATE = 3
} ZelkDocumentKind;

/* Whether needle (a C string) occurs in the length bytes at text. */
static inline int zelk_notice_contains(const char *text, size_t length, const char *needle)
{
    size_t size = strlen(needle);
    size_t at;
    if (size > length)
        return 0;
    for (at = 0; at + size <= length; ++at)
        if (memcmp(text + at, needle, size) == 0)
            return 1;
    return 0;
}

/* Whether the text is exactly the notice (ZELK_TEXT_MEMORY_LOW, _OK or
 * ZELK_TEXT_RELOAD). */
static inline int zelk_notice_is(const char *text, size_t length, const char *notice)
{
    return length == strlen(notice) && memcmp(text, notice, length) == 0;
}

/* Whether the text is a clock-jump notice, exactly as the core writes it
 * (optional '-', decimal digits, nothing before or after); the jump goes to
 * *seconds. */
static inline int zelk_notice_clock_jump(const char *text, size_t length, int *seconds)
{
    static const char head[] = "system time changed by ";
    static const char tail[] = " seconds";
    size_t at = sizeof head - 1;
    size_t digits = 0;
    int negative = 0;
    long long value = 0;
    if (length < sizeof head - 1 + 1 + sizeof tail - 1 || memcmp(text, head, sizeof head - 1) != 0)
        return 0;
    if (text[at] == '-') {
        negative = 1;
        ++at;
    }
    while (at < length && text[at] >= '0' && text[at] <= '9') {
        if (value <= 2147483648LL)
            value = value * 10 + (text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || length - at != sizeof tail - 1 || memcmp(text + at, tail, sizeof tail - 1) != 0)
        return 0;
    if (value > 2147483647LL + negative)
        return 0;
    *seconds = negative ? (int)(-value) : (int)value;
    return 1;
}

/* Which of the core's documents the XML text is, told by its element and
 * attribute names alone (cheap enough for a Write): a Memory element with a
 * Time attribute is the state, without one the setting. */
static inline ZelkDocumentKind zelk_document_kind(const char *xml, size_t length)
{
    if (zelk_notice_contains(xml, length, "<" ZELK_XML_MODULES))
        return ZELK_DOCUMENT_MODULES;
    if (!zelk_notice_contains(xml, length, "<" ZELK_XML_MEMORY " "))
        return ZELK_DOCUMENT_OTHER;
    return zelk_notice_contains(xml, length, " " ZELK_XML_TIME "=\"") ? ZELK_DOCUMENT_STATE
                                                                       : ZELK_DOCUMENT_SETTING;
}

#endif
