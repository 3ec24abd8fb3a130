// The memory layer: argument checks and statuses over the system's
// zero-filled blocks (sys_alloc, sys_realloc, sys_free of os_platform.h).
#include "core/core.h"
#include "os/os_platform.h"

static constexpr const char* UNIT = "C_WIN32/MALOCW32";

Status
mem_alloc(void** address, size_t size)
{
    if (!address)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *address = sys_alloc(size);
    if (!*address)
        return XDB_FAIL(XDB_E_MEMORY);
    return 0;
}

Status
mem_realloc(void** address, size_t size)
{
    if (!address)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!*address)
        return mem_alloc(address, size);
    void* grown = sys_realloc(*address, size);
    if (!grown)
        return XDB_FAIL(XDB_E_MEMORY);
    *address = grown;
    return 0;
}

Status
mem_free(void* address)
{
    if (address)
        sys_free(address);
    return 0;
}
