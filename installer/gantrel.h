#pragma once
// Gantrel, the installer helper: the functions the setup program calls while the
// system is installed or removed. Each takes the setup program's block of script
// variables, reads its inputs from there and leaves its result, or a message
// saying why it failed, in the block's result variable.
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

extern "C" {

// The setup program's script variables, read and written in place. Variable i has
// its name in the name slot names + i * nameSize, enclosed in per cent signs
// ("%SERVICENAME%"), and its NUL-terminated value in values + i * valueSize. The
// table holds maxVariables slots of each kind; the library never touches a byte
// outside them, whatever the counts say.
struct GantrelVariables {
    uint32_t reserved0;
    uint32_t reserved4;
    int32_t maxVariables;
    int32_t nameSize;
    int32_t valueSize;
    int32_t count;           // raised by one when a variable is added
    char* names;
    char* values;
    const char* resultName;  // the variable each function writes; none when null or empty
};

// Every export returns 0 on success and 1 on failure; on failure the result
// variable holds a message. A result that does not fit the table is dropped
// silently (the call still succeeds). A null block fails (GetCPU: succeeds)
// without writing anything.

// The processor type ("I386", "I486", "PENTIUM"); other machines leave the result
// as it was. Always 0.
KOVAX_EXPORT int32_t GetCPU(GantrelVariables* block);

// Installs the service SERVICENAME (display name SERVICEDESC, program SERVICEPATH,
// optional SERVICETYPE, SERVICESTARTUP, comma-separated SERVICEDEP).
KOVAX_EXPORT int32_t SCMCreateService(GantrelVariables* block);
// Removes the service SERVICENAME.
KOVAX_EXPORT int32_t SCMDeleteService(GantrelVariables* block);
// Starts the service SERVICENAME and waits until it has started or failed.
KOVAX_EXPORT int32_t SCMStartService(GantrelVariables* block);
// Stops the service SERVICENAME.
KOVAX_EXPORT int32_t SCMStopService(GantrelVariables* block);
// The state word of the service SERVICENAME ("RUNNING", "STOPPED", ...).
KOVAX_EXPORT int32_t SCMQueryService(GantrelVariables* block);

// The IPv4 addresses of HOSTNAME, dotted, comma-separated, in the resolver's order.
KOVAX_EXPORT int32_t WSGetHostByName(GantrelVariables* block);
// The local host's canonical name.
KOVAX_EXPORT int32_t WSGetLocalHostName(GantrelVariables* block);
// The local host's IPv4 addresses, as WSGetHostByName gives them.
KOVAX_EXPORT int32_t WSGetLocalIPAddress(GantrelVariables* block);
}

static_assert(offsetof(GantrelVariables, maxVariables) == 8);
static_assert(offsetof(GantrelVariables, nameSize) == 12);
static_assert(offsetof(GantrelVariables, valueSize) == 16);
static_assert(offsetof(GantrelVariables, count) == 20);
static_assert(offsetof(GantrelVariables, names) == 24);
static_assert(offsetof(GantrelVariables, values) == 32);
static_assert(offsetof(GantrelVariables, resultName) == 40);
static_assert(sizeof(GantrelVariables) == 48);
