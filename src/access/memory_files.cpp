// The file layer's memory files as the access layer's users see them.
#include "access.h"
#include "os/memory_files.h"

bool
acc_memory_files_in_use()
{
    return memory_files_in_use();
}

const char*
acc_memory_file_match(const char* name)
{
    return memory_files_in_use() && name ? memory_file_match(name) : nullptr;
}
