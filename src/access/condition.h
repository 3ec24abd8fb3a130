// Tag conditions (the FOR clause of a tag, which decides the records that
// have a key) as far as the access layer understands them: the forms other
// writers leave most. The engine evaluates no condition of its own.
#pragma once

#include <cstdint>

#include "access/access.h"

enum TagCondition : int32_t {
    CONDITION_TRUE = 0,         // none, .T., .TRUE.: every live record
    CONDITION_FALSE = 1,        // .F., .FALSE.: no record
    CONDITION_NOT_DELETED = 2,  // .NOT. DELETED(), !DELETED(): the live records
    CONDITION_OTHER = 3,        // anything else: not evaluated
};

// The form of a condition text (blanks and case do not count).
[[nodiscard]] int32_t condition_of_text(const char* text);

// The form of the condition of an open tag, read from its header page.
// Statuses: 0 with *condition set; the index file's read statuses; -207 for
// a condition text without its end.
[[nodiscard]] Status condition_of_tag(int32_t tag_handle, int32_t* condition);
