/*
 * xdb.h - the public contract of the xdb driver.
 *
 * A host loads the library and calls these 22 functions to read and write
 * dBASE tables (.dbf), their memo files (.dbt) and multiple-index files
 * (.mdx). Every function returns a signed 32-bit status: 0 for success,
 * 201..214 for warnings (still success), -201..-285 for errors.
 * XDBGetMsgFromResource turns a status into its text.
 *
 * Each export below lists its arguments and the statuses it returns. Beyond
 * those listed, every export answers a null pointer that it must read or
 * write with -221 (XDB_E_NULL_PARAMETER), and a handle that names no open
 * object of its kind with -213 (XDB_E_INVALID_HANDLE), or -248
 * (XDB_E_TAG_HANDLE) for a tag handle; before XDBInitXbase no handle is
 * open. A negative status that a file operation met is passed on unchanged:
 * -201 and -202 for a failed write or read, -203 when memory runs out, -206
 * and others for a damaged file.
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
/* An index file opened after its writer stopped in the middle of writing it
 * (a killed host, a full disk): a tag named in the file may hold a tree that
 * does not match the table; `xdb reindex` rebuilds the tags from the records.
 * Nothing is repaired on open. */
#define XDB_W_INDEX_BEHIND           214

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

/* ---- Host value types (HostFieldDesc.value_type) --------------------- */

/* How the record readers deliver a numeric field (types F, N and T) into the
 * host's slot. Codes that deliver alike come in pairs; the host gives them
 * meanings of its own. Every code not listed delivers as XDB_VALUE_INT16. */
#define XDB_VALUE_INT8               0   /* signed 8-bit, truncated toward zero */
#define XDB_VALUE_INT8_ALT           1
#define XDB_VALUE_INT16              2   /* signed 16-bit, truncated toward zero */
#define XDB_VALUE_INT32              4   /* signed 32-bit, truncated toward zero */
#define XDB_VALUE_INT32_ALT          5
#define XDB_VALUE_DOUBLE_X100        6   /* 64-bit floating point, the value x 100 */
#define XDB_VALUE_DOUBLE_X100_ALT    7
#define XDB_VALUE_INT32_NULLABLE     10  /* as XDB_VALUE_INT32; a stored -1 also sets the null flag */

/* ---- Key part value types (KeyPartDesc.value_type) ------------------- */

/* How a key part's value stands in the key-value buffer. Every code not
 * listed is read and written as XDB_PART_INT16. */
#define XDB_PART_INT16               2   /* 16-bit; read as unsigned for a search */
#define XDB_PART_INT32               4   /* signed 32-bit */
#define XDB_PART_INT32_ALT           5
#define XDB_PART_TEXT                11  /* text with a terminating zero */

/* ---- Modes of XDBReadOrSearchRecordByKey ----------------------------- */

/* Walks: each call moves one key along the tag (the first-key switch starts
 * at the first key) and ends with 203 after the last key. */
#define XDB_WALK_KEYS                'A' /* the record of each key */
#define XDB_WALK_RECORDS             'B' /* record 1, then the record after the table's current one */

/* Searches; every other mode value searches as XDB_SEARCH_POSITION. "Before"
 * and "after" follow the tag's order; a character search key shorter than
 * the key length compares as a prefix, except under XDB_SEARCH_RECORD. */
#define XDB_SEARCH_POSITION          0   /* the key, else the first key after it, else the last key */
#define XDB_SEARCH_EQUAL             1   /* the key, else the key before where it would stand */
#define XDB_SEARCH_RECORD            2   /* the whole key with the record number passed in */
#define XDB_SEARCH_BELOW             11  /* the greatest key below */
#define XDB_SEARCH_AT_OR_BELOW       12  /* the key, else the greatest key below */
#define XDB_SEARCH_AT_OR_BELOW_ONLY  13  /* as 12, but none past the last key; with the first-key
                                            switch the tag is put on its first key before */
#define XDB_SEARCH_AT_OR_ABOVE       14  /* the key, else the smallest key above */
#define XDB_SEARCH_ABOVE             15  /* the smallest key above */
/* Added to a search mode: the walk that follows the search stops with 204
 * at the first key that differs from the key found. */
#define XDB_SEARCH_FILTER            0x40

/* ---- Free switches of XDBFreePersistentMemoField --------------------- */

#define XDB_FREE_TEXT                0   /* a buffer of the text mode (block above 0) */
#define XDB_FREE_RAW                 1   /* a buffer of the raw mode; any value but 0 */

/* ---- Host records ---------------------------------------------------- */

/* One table field as the host delivers it to the record readers.
 * 32-bit offsets: 0 name, 4 value type, 6 unused, 8 slot offset. */
typedef struct HostFieldDesc {
    const char* name;        /* only the first descriptor's name is read */
    int16_t     value_type;  /* how numbers are delivered: XDB_VALUE_* */
    int16_t     reserved;    /* not read */
    uint16_t    offset;      /* byte offset of the field's slot in the host record buffer */
} HostFieldDesc;

/* One part of a search or walk key. Byte-packed: offsets 0, 4, 6, 10. */
#pragma pack(push, 1)
typedef struct KeyPartDesc {
    int32_t reserved;        /* not read */
    int16_t value_type;      /* XDB_PART_* */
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

/* Starts the driver; the first call starts the engine (room for 2,000 open
 * files) and every call sets the date format that the driver uses. Calls
 * pair with XDBTermXbase.
 * Returns 0; -203 or -213 when the engine cannot start (the next call tries
 * again). */
XDBAPI int32_t XDBCALL XDBInitXbase(int32_t unused);

/* Stops the driver; the call that matches the first XDBInitXbase closes
 * every table, memo file and index file still open and stops the engine.
 * Returns 0. */
XDBAPI int32_t XDBCALL XDBTermXbase(int32_t unused);

/* The text of status `code` into `text`, which holds 255 bytes: an error c
 * under c, a warning w (201 to 214) under w - 200.
 * Returns 0; 1 with the text "korvent error: Message resource not found."
 * when the code has no text (0 among them). */
XDBAPI int32_t XDBCALL XDBGetMsgFromResource(int32_t code, char* text);

/* ---- Table open and close -------------------------------------------- */

/* Opens, in this order, the table `table_name` (read-write, for this
 * process alone), the memo file `memo_name` when one is named (*memo_handle
 * is not written otherwise) and the table has memo fields (otherwise
 * *memo_handle becomes -1), the index file
 * `index_name` or, when that is null, the table's name with ".mdx" in place
 * of its extension, and a tag: by `tag_name`, else by `tag_number` when that
 * is 0 or more, else none (*tag_handle is then not written). The opens stop at the first failure; what was
 * opened before stays open, and the host closes it with XDBCloseDataFile.
 * Returns 0, or the warning of the last open (207 XDB_W_FILE_LENGTH: a file's
 * length disagrees with its header), or 214 XDB_W_INDEX_BEHIND from the index
 * file's open, which the tag's open does not hide; -246 XDB_E_OPEN for a file that cannot
 * be opened (missing, or open already); -208 XDB_E_NO_HANDLES; the table's
 * header errors (-218, -219, -220, -228, -231, -232); the memo and index
 * files' header errors (-217, -249, -251 to -254 among them); -250
 * XDB_E_TAG_NAME for a tag name of 0 or more than 10 characters, not in the
 * file, or a tag number above the tag count; -257 XDB_E_TAG_IN_USE. */
XDBAPI int32_t XDBCALL XDBOpenForWriteAndRead(const char* table_name, const char* memo_name,
                                              const char* index_name, const char* tag_name,
                                              int32_t* table_handle, int32_t* memo_handle,
                                              int32_t* index_handle, int32_t* tag_handle,
                                              int32_t tag_number, int32_t unused);
/* Closes the table, the tag, the index file and the memo file whose handles
 * the pointers name (note the order of the arguments: index before memo),
 * writing back what is pending. Table, index and memo handles outside 0 to
 * 2,000 and tag handles of 0 or below are skipped. Every close is tried; a
 * file whose close fails is released without further writing.
 * Returns the status of the last close performed (0 when none was), or the
 * first failure: -213 for a handle in range that names nothing, -201 when
 * pending data could not be written. */
XDBAPI int32_t XDBCALL XDBCloseDataFile(const int32_t* table_handle, const int32_t* index_handle,
                                        const int32_t* memo_handle, const int32_t* tag_handle,
                                        int32_t unused);
/* Releases every lock this process holds on the table; on a table opened by
 * XDBOpenForWriteAndRead, which is never shared, there are none.
 * Returns 0, or -213. */
XDBAPI int32_t XDBCALL XDBUnlockFile(const int32_t* table_handle, int32_t unused);
/* Opens a further tag of an open index file: by `tag_name`, else by
 * `tag_number` when that is 0 or more; with neither it does nothing. The
 * handle goes to *tag_handle, which is written only when a tag was opened.
 * Returns 0; -213 for the index handle; -250 XDB_E_TAG_NAME, -257
 * XDB_E_TAG_IN_USE, the index file's errors when the tag header is damaged. */
XDBAPI int32_t XDBCALL XDBOpenTag(const char* tag_name, int32_t index_handle, int32_t* tag_handle,
                                  int32_t tag_number);
/* Closes a tag, writing back what it has pending; a negative handle does
 * nothing.
 * Returns 0; -248 XDB_E_TAG_HANDLE, -213, or a failed write. */
XDBAPI int32_t XDBCALL XDBCloseTag(int32_t tag_handle);

/* ---- Record reading --------------------------------------------------- */

/* Reads record *record_number (1 to the record count, deleted records
 * included) and delivers every field into the host's `record` buffer at the
 * slot that its HostFieldDesc gives (one descriptor per table field, in
 * table order): C as text without trailing blanks and a zero byte; D as a
 * day number (1 January 2000 is 2,451,544; -1 for none); F, N, T by the
 * descriptor's XDB_VALUE_* type; L as 16-bit 1 or 0; M as the 32-bit block
 * number, B as the block number negated. `nulls` (may be null) gets 1 per
 * field without a value, else 0. A first descriptor named "RecordNum" skips
 * the table's first field. *record_found becomes 1, or 0 for a record number
 * outside the table. Arguments 2 to 6 are not used.
 * Returns 0, or a warning a field passed on; a record outside the table is
 * not an error (0); -213; the read's errors; the status of a D, N or L field
 * whose bytes are no value, when it is the last field delivered. */
XDBAPI int32_t XDBCALL XDBReadRecordByRecnoOrKey(const int32_t* table_handle, int32_t unused2,
                                                 int32_t unused3, int32_t unused4, int32_t unused5,
                                                 int32_t unused6, void* record,
                                                 HostFieldDesc* const* fields, int16_t* nulls,
                                                 const int32_t* record_number, int16_t* record_found);
/* The number of records in the table, deleted ones included, into
 * *record_count (0 on failure).
 * Returns 0, or -213. */
XDBAPI int32_t XDBCALL XDBNRecurringRecordsToRead(int32_t table_handle, int32_t* record_count,
                                                  int32_t unused);

/* ---- Keyed reading and search ---------------------------------------- */

/* Positions the tag *tag_handle by `mode` and delivers the record there as
 * XDBReadRecordByRecnoOrKey does (B fields excepted: their slots are left
 * alone), with *record_found, into `record`, `fields` and `nulls`.
 * mode XDB_WALK_KEYS or XDB_WALK_RECORDS: the next key (the first key when
 * `first_key` is not 0); each key after the first is decoded part by part
 * by `key` into the buffer `key_values`.
 * Any other mode is a search (XDB_SEARCH_*, plus XDB_SEARCH_FILTER): the
 * search key is built from the parts in `key_values` (a single part is read
 * from the start of the buffer; a single text part gets back the key at
 * which the search stopped, so the buffer holds the key length + 1 bytes).
 * XDB_SEARCH_RECORD reads *record_number as the record to find.
 * *key_found becomes 1 when the tag has a position, else 0; *record_number
 * the record of the key. Argument 4 is not used.
 * Returns as XDBReadRecordByRecnoOrKey for the record. A search's own
 * result is not returned: a search that stops beside the key, or finds no
 * key at all, delivers the record of the position it has. Walks return 203
 * XDB_W_NO_MORE_KEYS after the last key, 202 XDB_W_FILE_EMPTY for an empty
 * tag, 204 XDB_W_KEY_NOT_FOUND when a filtered walk reaches another key;
 * nothing is delivered then and *key_found is 0. -213, -248; -204 and -206
 * for a damaged tree. */
XDBAPI int32_t XDBCALL XDBReadOrSearchRecordByKey(const int32_t* table_handle, const int32_t* tag_handle,
                                                  void* key_values, int32_t unused, int32_t mode,
                                                  const KeyDesc* key, int16_t* key_found, void* record,
                                                  HostFieldDesc* const* fields, int16_t* nulls,
                                                  int32_t* record_number, int16_t* record_found,
                                                  int32_t first_key);

/* ---- Table description ------------------------------------------------ */

/* Describes the table: *field_count, *description (an array of pointers to
 * one HostFieldInfo per field, in table order, each with its own copy of the
 * name: the type letter, "T" for N fields of length 20 without decimals, the
 * length, and decimals 0) and *length_sum (the sum of the field lengths plus
 * 1 for each C, D and L field). The host releases the description with
 * XDBFreeSavedDataInfo. Argument 5 is not used.
 * Returns 0; -213; -203. */
XDBAPI int32_t XDBCALL XDBFetchDataFileInfo(const int32_t* table_handle, int32_t* field_count,
                                            int32_t* length_sum, HostFieldInfo*** description,
                                            int32_t unused);
/* Releases the first `field_count` entries of a description from
 * XDBFetchDataFileInfo and the array; a null array does nothing.
 * Returns 0. */
XDBAPI int32_t XDBCALL XDBFreeSavedDataInfo(int32_t field_count, HostFieldInfo** description,
                                            int32_t unused);

/* ---- Memo fetch -------------------------------------------------------- */

/* Reads a memo into a new buffer, *buffer, that the host releases with
 * XDBFreePersistentMemoField. block above 0 (an M field's block): the text
 * with a zero byte, soft line breaks (0x8D or 0xEC before a line feed)
 * removed and tabs turned into blanks; *buffer is not written on failure
 * (free switch XDB_FREE_TEXT). block 0 or below (a B field's negated block):
 * the bytes of block -block as stored, their count as decimal text in
 * `length_text` (room for 12 bytes; "0" and a null *buffer on failure; free
 * switch XDB_FREE_RAW).
 * Returns 0; -213 for the memo handle; the memo reader's errors for a block
 * that leads to no valid memo (-204, -206 among them). */
XDBAPI int32_t XDBCALL XDBFetchPersistentMemoField(int32_t memo_handle, int32_t block, char** buffer,
                                                   char* length_text);
/* Releases a buffer from XDBFetchPersistentMemoField (null does nothing) and
 * sets *buffer to null. free_switch: XDB_FREE_TEXT or XDB_FREE_RAW, by the
 * mode the buffer came from. Argument 2 is not used.
 * Returns 0. */
XDBAPI int32_t XDBCALL XDBFreePersistentMemoField(char** buffer, int32_t unused, int32_t free_switch);

/* ---- Table and index creation ----------------------------------------- */

/* Creates the table `table_name` (its extension becomes ".dbf") from
 * `field_count` field records, a memo file beside it (".dbt") when
 * `memo_switch` is not 0, and the index file `index_name` (its extension
 * becomes ".mdx"; null: the table's name) with one tag per HostTagDesc,
 * whose key expression is built from the tag's fields. Existing files of
 * those names are replaced. All files are closed again; the host opens them
 * with XDBOpenForWriteAndRead. The first failure ends the call, and the
 * files created before it stay.
 * Returns 0; -227 XDB_E_FIELD_COUNT, -228 XDB_E_FIELD_NAME, -229
 * XDB_E_FIELD_LENGTH, -230 XDB_E_DECIMALS, -231 XDB_E_FIELD_TYPE, -232
 * XDB_E_RECORD_LENGTH for fields the table cannot take; -246 XDB_E_OPEN for
 * a file that cannot be created; -250 XDB_E_TAG_NAME, -223 XDB_E_KEY_LENGTH,
 * -207 XDB_E_BAD_KEY_EXPRESSION for a tag the index cannot take. */
XDBAPI int32_t XDBCALL XDBCreateTableNIndex(const char* table_name, int32_t field_count,
                                            HostFieldInfo* const* fields, const char* index_name,
                                            int32_t tag_count, HostTagDesc* const* tags,
                                            int32_t memo_switch);

/* ---- Record writing ---------------------------------------------------- */

/* Puts one value, in the engine's form for the field's type, into the
 * table's record buffer: the field at `field_position` (from 0), or the
 * field named `field_name` when that is not null. type_letter 'M': `value`
 * is a text written as a new memo (an empty text as one blank) to the memo
 * file `memo_handle`; 'B': `value` holds the bytes, their count as decimal
 * text in `length_text`; the field then holds the new block number. Other
 * letters: C text with a zero byte, D text yyyymmdd, F and N a double, L one
 * character.
 * Returns 0; 205 XDB_W_FIELD_TRUNCATED (text cut to the field), 206
 * XDB_W_NUMERIC_ROUNDED (number rounded to the field's decimals); -227
 * XDB_E_FIELD_COUNT for a position outside the table, -228 XDB_E_FIELD_NAME
 * for a name it does not have; -233 XDB_E_BAD_DATA for a number too large
 * for the field or a B count of 0 or not a number; -236 XDB_E_READ_ONLY
 * for a memo file opened for reading only. */
XDBAPI int32_t XDBCALL XDBPutFieldData(int32_t table_handle, int32_t memo_handle, const void* value,
                                       int32_t type_letter, int32_t field_position,
                                       const char* field_name, const char* length_text);
/* Appends the record buffer, or `packed_record` when that is not null (the
 * deletion flag, then each field in engine form), as a new record, its
 * number into *record_number, and adds the record's key to the tag
 * `tag_handle`. With the low 16 bits of `memo_switch` not 0 it instead
 * writes the text `packed_record` as a new memo into the memo file
 * `table_or_memo_handle`, its block number into *record_number. Argument 6
 * is not used.
 * Returns 0; 211 XDB_W_ALREADY_EXISTS when the tag holds the key already
 * (a unique tag: for any record); -236 XDB_E_READ_ONLY; -213, -248 for the
 * tag (the record stays appended, without its key); the write's and the
 * key's errors. */
XDBAPI int32_t XDBCALL XDBInsertRecordAndTag(int32_t table_or_memo_handle, const void* packed_record,
                                             int32_t* record_number, int32_t memo_switch,
                                             int32_t tag_handle, int32_t unused);
/* As XDBInsertRecordAndTag, adding the record's key to each of the
 * `tag_count` tags in `tag_handles`, in order. The first failure stops the
 * loop; the record stays appended with the keys added before.
 * Returns the status of the last key added (0 for no tags), or the first
 * failure, as XDBInsertRecordAndTag. */
XDBAPI int32_t XDBCALL XDBInsertRecordAndTagsForVRN(int32_t table_or_memo_handle,
                                                    const void* packed_record, int32_t* record_number,
                                                    int32_t memo_switch, const int32_t* tag_handles,
                                                    int32_t tag_count);
/* Rewrites record `record_number` from the record buffer, or from
 * `packed_record` when that is not null, and keeps every open tag of the
 * index file of `tag_handle` true: a tag whose key changed loses the
 * record's old key and gains the new one; the tag passed is given the key
 * also when it did not change. Argument 5 is not used.
 * Returns 0; 211 XDB_W_ALREADY_EXISTS when the tag passed holds the key
 * already, or a unique tag refused the new key; -204 XDB_E_REPOSITION for
 * a record number of 0 or above the record count; -236 XDB_E_READ_ONLY;
 * -213, -248; the write's and the keys' errors (a key that cannot be built leaves the
 * stored record as it was). */
XDBAPI int32_t XDBCALL XDBUpdateRecord(int32_t table_handle, int32_t tag_handle,
                                       const void* packed_record, int32_t record_number,
                                       int32_t unused);
/* Marks record *record_number deleted and removes its key from the tag
 * *tag_handle: the key `key_text`, or when that is null the key built from
 * the record. Argument 5 is not used.
 * Returns 0; -204 XDB_E_REPOSITION for a record number of 0 or above the
 * record count; -236 XDB_E_READ_ONLY; -213, -248 (the record stays marked);
 * the key removal's errors. */
XDBAPI int32_t XDBCALL XDBDeleteRecord(const int32_t* table_handle, const int32_t* tag_handle,
                                       const char* key_text, const int32_t* record_number,
                                       int32_t unused);
/* Empties the table: record count 0. The index file and the memo file are
 * not touched. Argument 2 is not used.
 * Returns 0; -213; -236 XDB_E_READ_ONLY; a failed write. */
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
