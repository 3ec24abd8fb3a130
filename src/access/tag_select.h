// Selecting a tag of an open table by its number, within the access layer.
#pragma once

#include "access/access.h"

// Makes tag `number` of *table the engine's current tag. Statuses: 0; -248
// a number outside the table's tags; the tag's open status for a tag that a
// damage-tolerant open could not open; the engine's select status.
[[nodiscard]] Status access_select_tag(const AccessTable* table, int32_t number);
