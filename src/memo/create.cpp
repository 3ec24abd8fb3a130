// Memo files: creating an empty memo file in either layout.
//
// A new file is block 0 followed by one end byte 0x1A. Block 0 of the
// counted layout (kind 2, block size `blocks` x 512 bytes):
//
//   Offset  Width  Content
//   0       4      next free block: 1
//   4       4      0
//   8       8      table name: the file name without folders and extension,
//                  at most 8 characters, upper case, zero-filled
//   16      2      0
//   18      1      2
//   19      1      1
//   20      2      block size in bytes
//   22      2      0
//   24      ...    zeros up to the end of the block
//
// Block 0 of the terminated layout: next free block 1 (4 bytes) and 508
// zero bytes.
#include <cstring>

#include "memo/memo.h"

static constexpr const char* UNIT = "C_ALL/TCREATE";

static constexpr size_t HDR_NEXT_FREE = 0;
static constexpr size_t HDR_TABLE_NAME = 8;
static constexpr size_t HDR_TABLE_NAME_WIDTH = 8;
static constexpr size_t HDR_MARK_TWO = 18;
static constexpr size_t HDR_MARK_ONE = 19;
static constexpr size_t HDR_BLOCK_SIZE = 20;

// The table's name as the header carries it: the part of `name` after its
// last ":", "\" or "/" and before its last ".", upper case, at most 8
// characters.
static void
put_table_name(uint8_t* field, const char* name)
{
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == ':' || *p == '\\' || *p == '/')
            base = p + 1;
    const char* end = base + std::strlen(base);
    for (const char* p = base; *p; ++p)
        if (*p == '.')
            end = p;
    for (size_t i = 0; i < HDR_TABLE_NAME_WIDTH && base + i < end; ++i) {
        char c = base[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        field[i] = static_cast<uint8_t>(c);
    }
}

Status
dbt_create(const char* name, int32_t blocks, int32_t kind)
{
    if (!name)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (blocks < DBT_CREATE_MIN_BLOCKS || blocks > DBT_CREATE_MAX_BLOCKS)
        return XDB_FAIL(XDB_E_PAGE_SIZE);

    LastStatus = 0;
    FileHandle file = NO_FILE;
    if (file_create(&file, name) < 0)
        return XDB_PASS(LastStatus);
    if (kind < DBT_KIND_DEFAULT || kind > DBT_KIND_LAST || kind == DBT_KIND_REFUSED) {
        (void)file_close(file);
        return XDB_FAIL(XDB_E_DBF_VERSION);
    }

    // Block 0 and the end byte, built in memory and written at once.
    uint32_t block_size = kind == DBT_KIND_COUNTED ? static_cast<uint32_t>(blocks) * 512 : DBT_TERMINATED_BLOCK;
    uint8_t* image = nullptr;
    if (mem_alloc_n(&image, block_size + 1) < 0) {
        (void)file_close(file);
        return XDB_PASS(LastStatus);
    }
    put_u32le(image + HDR_NEXT_FREE, 1);
    if (kind == DBT_KIND_COUNTED) {
        put_table_name(image + HDR_TABLE_NAME, name);
        image[HDR_MARK_TWO] = 2;
        image[HDR_MARK_ONE] = 1;
        put_u16le(image + HDR_BLOCK_SIZE, static_cast<uint16_t>(block_size));
    }
    image[block_size] = DBT_END_OF_MEMO;

    Status status = file_write(file, image, block_size + 1, 0);
    (void)mem_free(image);
    if (status < 0) {
        (void)file_close(file);
        LastStatus = status;
        return XDB_PASS(status);
    }
    if ((status = file_close(file)) < 0)
        return XDB_PASS(status);
    return 0;
}
