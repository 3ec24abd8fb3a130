// Driver start and stop, and the status texts.
#include <cstring>

#include "driver/driver.h"

DriverState Driver;

namespace {
constexpr int32_t ENGINE_MAX_FILES = 2000;
constexpr uint32_t ENGINE_SWITCHES = 0x100;  // raise the process's file limit
constexpr size_t MESSAGE_CAPACITY = 255;
constexpr const char* MESSAGE_NOT_FOUND = "korvent error: Message resource not found.";
}  // namespace

extern "C" XDBAPI int32_t XDBCALL
XDBInitXbase(int32_t /*unused*/)
{
    if (!Driver.language_library)
        Driver.language_library = drv_find_language_library();

    Status status = 0;
    if (Driver.start_count == 0)
        status = eng_start(ENGINE_MAX_FILES, ENGINE_SWITCHES);
    if (status >= 0) {
        status = eng_set_date_format(15);
        if (status >= 0)
            ++Driver.start_count;
    }
    return status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBTermXbase(int32_t /*unused*/)
{
    // A stop without a start leaves the count at 0, so that the next
    // XDBInitXbase still starts the engine.
    if (Driver.start_count > 0)
        --Driver.start_count;
    if (Driver.start_count > 0)
        return 0;
    if (Driver.language_library) {
        os_unload_library(Driver.language_library);
        Driver.language_library = nullptr;
    }
    drv_release_memo_texts();
    eng_stop();
    return 0;
}

extern "C" XDBAPI int32_t XDBCALL
XDBGetMsgFromResource(int32_t code, char* text)
{
    if (!text)
        return 1;
    int64_t id = static_cast<int64_t>(code) + 400;
    if (id >= INT32_MIN && id <= INT32_MAX && os_load_string(static_cast<int32_t>(id), text, MESSAGE_CAPACITY))
        return 0;
    std::strcpy(text, MESSAGE_NOT_FOUND);
    return 1;
}
