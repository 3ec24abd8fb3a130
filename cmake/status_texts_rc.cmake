# Writes the string-table resource of the Windows build from the status texts
# of src/core/texts.cpp, so that both platforms carry the same texts.
#   cmake -DTEXTS_SOURCE=.../texts.cpp -DRC_OUTPUT=.../xdb_texts.rc -P status_texts_rc.cmake
# Every entry of the table is one line `{id, "text"},`; anything else that
# looks like an entry stops the build rather than leave a text out.
file(READ ${TEXTS_SOURCE} source)

string(REGEX MATCHALL "\n[ \t]*\\{[0-9]+," entry_starts "${source}")
list(LENGTH entry_starts expected)
string(REGEX MATCHALL "\n[ \t]*\\{[0-9]+, \"[^\"\\\\\n]*\"\\}," entries "${source}")
list(LENGTH entries found)
if(NOT expected EQUAL found OR found EQUAL 0)
  message(FATAL_ERROR "${TEXTS_SOURCE}: ${found} of ${expected} text entries are plain one-line "
                      "{id, \"text\"} entries without escapes; the resource needs all of them")
endif()

set(rc "// Generated from src/core/texts.cpp; do not edit.\n")
string(APPEND rc "LANGUAGE 0, 0\nSTRINGTABLE\nBEGIN\n")
foreach(entry ${entries})
  string(REGEX REPLACE "\n[ \t]*\\{([0-9]+), (\"[^\"]*\")\\}," "  \\1, \\2\n" line "${entry}")
  string(APPEND rc "${line}")
endforeach()
string(APPEND rc "END\n")

# Rewrite only on change, so that the resource is not rebuilt needlessly.
if(EXISTS ${RC_OUTPUT})
  file(READ ${RC_OUTPUT} old)
  if(old STREQUAL rc)
    return()
  endif()
endif()
file(WRITE ${RC_OUTPUT} "${rc}")
