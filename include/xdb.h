/*
 * xdb.h - the public contract of the xdb driver.
 *
 * A host loads the library and calls these 22 functions to read and write
 * dBASE tables (.dbf), their memo files (.dbt) and multiple-index files
 * (.mdx). Every function returns a signed 32-bit status: 0 for success,
 * 201..213 for warnings (still success), -201..-285 for errors.
 * XDBGetMsgFromResource turns a status into its text.
 *
 * The exports must not be called concurrently: all driver and engine state is
 * process-wide. On 32-bit Windows the exports use the stdcall convention.
 *
 * Records that cross the boundary keep the field order and widths given
 * below. On a 32-bit build their byte offsets are exactly as documented; on a
 * 64-bit build pointers widen to 8 bytes and the records take natural C
 * alignment (KeyPartDesc stays byte-packed).
 */
#ifndef XDB_H
#define XDB_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define XDBCALL __stdcall
#else
#define XDBCALL
#endif

#if defined(_WIN32)
/* xdb.dll lists its exports, undecorated, in its module-definition file. */
#define XDBAPI
#elif defined(__GNUC__)
#define XDBAPI __attribute__((visibility("default")))
#else
#define XDBAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ---------------------------------------------------- */

/* Warnings (success) */
#define XDB_OK                       0
#define XDB_W_RECORD_DELETED         201
#define XDB_W_FILE_EMPTY             202
#define XDB_W_NO_MORE_KEYS           203
#define XDB_W_KEY_NOT_FOUND          204
#define XDB_W_FIELD_TRUNCATED        205
#define XDB_W_NUMERIC_ROUNDED        206
#define XDB_W_FILE_LENGTH            207
#define XDB_W_NOT_BUFFERED           208
#define XDB_W_PARTIAL_ALLOCATION     209
#define XDB_W_NOT_SUPPORTED          210
#define XDB_W_ALREADY_EXISTS         211
#define XDB_W_FIELD_EMPTY            212
#define XDB_W_EMPTY_COMPOSITE        213

/* Errors */
#define XDB_E_NO_ERROR_TEXT          (-200)
#define XDB_E_WRITE                  (-201)
#define XDB_E_READ                   (-202)
#define XDB_E_MEMORY                 (-203)
#define XDB_E_REPOSITION             (-204)
#define XDB_E_FILE_NOT_FOUND         (-205)
#define XDB_E_CORRUPTED              (-206)
#define XDB_E_BAD_KEY_EXPRESSION     (-207)
#define XDB_E_NO_HANDLES             (-208)
#define XDB_E_NO_PAGES_LOADED        (-209)
#define XDB_E_PAGE_NOT_LOADED        (-210)
#define XDB_E_CLOSE                  (-211)
#define XDB_E_INVALID_COMMAND        (-212)
#define XDB_E_INVALID_HANDLE         (-213)
#define XDB_E_INVALID_FILENAME       (-214)
#define XDB_E_INVALID_DATE           (-215)
#define XDB_E_INVALID_TIME           (-216)
#define XDB_E_NOT_DBT                (-217)
#define XDB_E_DBF_VERSION            (-218)
#define XDB_E_HEADER_LENGTH          (-219)
#define XDB_E_CHANGE_DATE            (-220)
#define XDB_E_NULL_PARAMETER         (-221)
#define XDB_E_KEY_TYPE               (-222)
#define XDB_E_KEY_LENGTH             (-223)
#define XDB_E_ITEM_LENGTH            (-224)
#define XDB_E_ROOT_PAGE              (-225)
#define XDB_E_MAX_KEYS               (-226)
#define XDB_E_FIELD_COUNT            (-227)
#define XDB_E_FIELD_NAME             (-228)
#define XDB_E_FIELD_LENGTH           (-229)
#define XDB_E_DECIMALS               (-230)
#define XDB_E_FIELD_TYPE             (-231)
#define XDB_E_RECORD_LENGTH          (-232)
#define XDB_E_BAD_DATA               (-233)
#define XDB_E_MEMO_LINE_LENGTH       (-234)
#define XDB_E_MDX_FLAG               (-235)
#define XDB_E_READ_ONLY              (-236)
#define XDB_E_LOCK_VIOLATION         (-237)
#define XDB_E_SHARING_OVERFLOW       (-238)
#define XDB_E_PATH_NOT_FOUND         (-239)
#define XDB_E_ACCESS_DENIED          (-240)
#define XDB_E_ACCESS_CODE            (-241)
#define XDB_E_NOT_LOCKED             (-242)
#define XDB_E_DISKETTE_CHANGED       (-243)
#define XDB_E_MIN_KEYS               (-244)
#define XDB_E_FILES_OPEN             (-245)
#define XDB_E_OPEN                   (-246)
#define XDB_E_FLUSH                  (-247)
#define XDB_E_TAG_HANDLE             (-248)
#define XDB_E_PAGE_SIZE              (-249)
#define XDB_E_TAG_NAME               (-250)
#define XDB_E_PAGE_OFFSET_ADDER      (-251)
#define XDB_E_TAG_TABLE_ELEMENTS     (-252)
#define XDB_E_TAG_ELEMENT_LENGTH     (-253)
#define XDB_E_TAG_COUNT              (-254)
#define XDB_E_KEY_FORMAT             (-255)
#define XDB_E_UNKNOWN_SWITCH         (-256)
#define XDB_E_TAG_IN_USE             (-257)
#define XDB_E_GLOBAL_LOCK            (-258)
#define XDB_E_TASK_LOOKUP            (-259)
#define XDB_E_LOCK_BUFFER_OVERFLOW   (-260)
#define XDB_E_LOCK_BUFFER_UNDERFLOW  (-261)
#define XDB_E_OBJECT_IN_USE          (-262)
#define XDB_E_INVALID_OPERATION      (-263)
#define XDB_E_UNKNOWN                (-264)
#define XDB_E_DBF_NOT_OPENED         (-265)
#define XDB_E_NOT_INITIALIZED        (-266)
#define XDB_E_MEMO_NOT_ATTACHED      (-267)
#define XDB_E_INDEX_ALREADY_OPEN     (-268)
#define XDB_E_INDEX_NOT_ATTACHED     (-269)
#define XDB_E_INVALID_INDEX_NAME     (-270)
#define XDB_E_INVALID_TAG_NAME       (-271)
#define XDB_E_TOO_MANY_INDEXES       (-272)
#define XDB_E_INVALID_INDEX_OFFSET   (-273)
#define XDB_E_OPERAND_COUNT          (-274)
#define XDB_E_TOO_MANY_SLAVES        (-275)
#define XDB_E_MASTER_NOT_ATTACHED    (-276)
#define XDB_E_DOS_EXTENDER           (-277)
#define XDB_E_DELETE_FILE            (-278)
#define XDB_E_LOCK_FAILED            (-279)
#define XDB_E_FILE_POSITION          (-280)
#define XDB_E_NO_SHARED_OPTION       (-281)
#define XDB_E_ALREADY_LOCKED         (-282)
#define XDB_E_NOTHING_LOCKED         (-283)
#define XDB_E_NO_MASTER_INDEX        (-284)
#define XDB_E_LAST_ERROR             (-285)

/* ---- Host records ---------------------------------------------------- */

/* One table field as the host delivers it to the record readers.
 * 32-bit offsets: 0 name, 4 value type, 6 unused, 8 slot offset. */
typedef struct HostFieldDesc {
    const char* name;        /* only the first descriptor's name is read */
    int16_t     value_type;  /* how numbers are delivered (0/1 int8, 4/5/10 int32, 6/7 double x100, else int16) */
    int16_t     reserved;    /* not read */
    uint16_t    offset;      /* byte offset of the field's slot in the host record buffer */
} HostFieldDesc;

/* One part of a search or walk key. Byte-packed: offsets 0, 4, 6, 10. */
#pragma pack(push, 1)
typedef struct KeyPartDesc {
    int32_t reserved;        /* not read */
    int16_t value_type;      /* 11 text; 4 and 5 int32; else int16 */
    int32_t width;           /* width of the part in the key text */
    int32_t offset;          /* offset of the part's value in the key-value buffer */
} KeyPartDesc;
#pragma pack(pop)

/* A key made of parts. 32-bit offsets: 0 count, 4 parts. */
typedef struct KeyDesc {
    int32_t             part_count;
    KeyPartDesc* const* parts;
} KeyDesc;

/* One field of a table description, and one field of a table to create.
 * 32-bit offsets: 0 name, 4 type letter, 8 length, 12 decimals. */
typedef struct HostFieldInfo {
    char*   name;
    int32_t type;            /* the type letter as a character code */
    int32_t length;
    int32_t decimals;        /* 0 in descriptions; the decimal count when creating */
} HostFieldInfo;

/* One tag to create. 32-bit offsets: 0 name, 4 key length, 8 field count, 12 fields. */
typedef struct HostTagDesc {
    const char*           name;        /* 1 to 10 characters */
    int32_t               key_length;  /* 1 to 100 */
    int32_t               field_count;
    HostFieldInfo* const* fields;      /* key fields in key order */
} HostTagDesc;

/* ---- Driver lifecycle and status texts ------------------------------- */

XDBAPI int32_t XDBCALL XDBInitXbase(int32_t unused);
XDBAPI int32_t XDBCALL XDBTermXbase(int32_t unused);
/* text must hold 255 bytes. Returns 0, or 1 with a fallback text for codes without one. */
XDBAPI int32_t XDBCALL XDBGetMsgFromResource(int32_t code, char* text);

/* ---- Table open and close -------------------------------------------- */

XDBAPI int32_t XDBCALL XDBOpenForWriteAndRead(const char* table_name, const char* memo_name,
                                              const char* index_name, const char* tag_name,
                                              int32_t* table_handle, int32_t* memo_handle,
                                              int32_t* index_handle, int32_t* tag_handle,
                                              int32_t tag_number, int32_t unused);
XDBAPI int32_t XDBCALL XDBCloseDataFile(const int32_t* table_handle, const int32_t* index_handle,
                                        const int32_t* memo_handle, const int32_t* tag_handle,
                                        int32_t unused);
XDBAPI int32_t XDBCALL XDBUnlockFile(const int32_t* table_handle, int32_t unused);
XDBAPI int32_t XDBCALL XDBOpenTag(const char* tag_name, int32_t index_handle, int32_t* tag_handle,
                                  int32_t tag_number);
XDBAPI int32_t XDBCALL XDBCloseTag(int32_t tag_handle);

/* ---- Record reading --------------------------------------------------- */

XDBAPI int32_t XDBCALL XDBReadRecordByRecnoOrKey(const int32_t* table_handle, int32_t unused2,
                                                 int32_t unused3, int32_t unused4, int32_t unused5,
                                                 int32_t unused6, void* record,
                                                 HostFieldDesc* const* fields, int16_t* nulls,
                                                 const int32_t* record_number, int16_t* record_found);
XDBAPI int32_t XDBCALL XDBNRecurringRecordsToRead(int32_t table_handle, int32_t* record_count,
                                                  int32_t unused);

/* ---- Keyed reading and search ---------------------------------------- */

/* mode: 'A' (65) or 'B' (66) walk the tag; any other value is a search mode. */
XDBAPI int32_t XDBCALL XDBReadOrSearchRecordByKey(const int32_t* table_handle, const int32_t* tag_handle,
                                                  void* key_values, int32_t unused, int32_t mode,
                                                  const KeyDesc* key, int16_t* key_found, void* record,
                                                  HostFieldDesc* const* fields, int16_t* nulls,
                                                  int32_t* record_number, int16_t* record_found,
                                                  int32_t first_key);

/* ---- Table description ------------------------------------------------ */

XDBAPI int32_t XDBCALL XDBFetchDataFileInfo(const int32_t* table_handle, int32_t* field_count,
                                            int32_t* length_sum, HostFieldInfo*** description,
                                            int32_t unused);
XDBAPI int32_t XDBCALL XDBFreeSavedDataInfo(int32_t field_count, HostFieldInfo** description,
                                            int32_t unused);

/* ---- Memo fetch -------------------------------------------------------- */

/* block > 0: text mode (free switch 0); block <= 0: raw bytes of block -block,
 * length_text (12 bytes) receives the byte count (free switch non-zero). */
XDBAPI int32_t XDBCALL XDBFetchPersistentMemoField(int32_t memo_handle, int32_t block, char** buffer,
                                                   char* length_text);
XDBAPI int32_t XDBCALL XDBFreePersistentMemoField(char** buffer, int32_t unused, int32_t free_switch);

/* ---- Table and index creation ----------------------------------------- */

XDBAPI int32_t XDBCALL XDBCreateTableNIndex(const char* table_name, int32_t field_count,
                                            HostFieldInfo* const* fields, const char* index_name,
                                            int32_t tag_count, HostTagDesc* const* tags,
                                            int32_t memo_switch);

/* ---- Record writing ---------------------------------------------------- */

XDBAPI int32_t XDBCALL XDBPutFieldData(int32_t table_handle, int32_t memo_handle, const void* value,
                                       int32_t type_letter, int32_t field_position,
                                       const char* field_name, const char* length_text);
XDBAPI int32_t XDBCALL XDBInsertRecordAndTag(int32_t table_or_memo_handle, const void* packed_record,
                                             int32_t* record_number, int32_t memo_switch,
                                             int32_t tag_handle, int32_t unused);
XDBAPI int32_t XDBCALL XDBInsertRecordAndTagsForVRN(int32_t table_or_memo_handle,
                                                    const void* packed_record, int32_t* record_number,
                                                    int32_t memo_switch, const int32_t* tag_handles,
                                                    int32_t tag_count);
XDBAPI int32_t XDBCALL XDBUpdateRecord(int32_t table_handle, int32_t tag_handle,
                                       const void* packed_record, int32_t record_number,
                                       int32_t unused);
XDBAPI int32_t XDBCALL XDBDeleteRecord(const int32_t* table_handle, const int32_t* tag_handle,
                                       const char* key_text, const int32_t* record_number,
                                       int32_t unused);
XDBAPI int32_t XDBCALL XDBDropTable(const int32_t* table_handle, int32_t unused);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Byte offsets of the host records on 32-bit builds. */
#if defined(__cplusplus) && (UINTPTR_MAX == 0xFFFFFFFFu)
#include <cstddef>
static_assert(offsetof(HostFieldDesc, value_type) == 4 && offsetof(HostFieldDesc, offset) == 8,
              "HostFieldDesc layout");
static_assert(offsetof(KeyPartDesc, value_type) == 4 && offsetof(KeyPartDesc, width) == 6 &&
                  offsetof(KeyPartDesc, offset) == 10 && sizeof(KeyPartDesc) == 14,
              "KeyPartDesc layout");
static_assert(offsetof(KeyDesc, parts) == 4, "KeyDesc layout");
static_assert(offsetof(HostFieldInfo, type) == 4 && offsetof(HostFieldInfo, length) == 8 &&
                  offsetof(HostFieldInfo, decimals) == 12 && sizeof(HostFieldInfo) == 16,
              "HostFieldInfo layout");
static_assert(offsetof(HostTagDesc, key_length) == 4 && offsetof(HostTagDesc, field_count) == 8 &&
                  offsetof(HostTagDesc, fields) == 12,
              "HostTagDesc layout");
#endif
#if defined(__cplusplus)
static_assert(sizeof(KeyPartDesc) == 14, "KeyPartDesc is byte-packed");
#endif

#endif /* XDB_H */
