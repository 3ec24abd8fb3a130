# Writes the module-definition file of xdb.dll: every XDB export that is
# declared in include/xdb.h and defined in one of the driver's sources, under
# its plain name, bound to the stdcall symbol name@bytes of its definition.
#   cmake -DHEADER=.../xdb.h -DDRIVER_DIR=.../src/driver -DDEF_OUTPUT=.../xdb.def -P exports_def.cmake
file(READ ${HEADER} header)
file(GLOB SOURCES ${DRIVER_DIR}/*.cpp)
string(REGEX MATCHALL "XDBAPI int32_t XDBCALL[ \t\n]+XDB[A-Za-z]+\\([^)]*\\);" declarations "${header}")

set(defined "")
foreach(source ${SOURCES})
  file(READ ${source} text)
  # Definitions put the name at the start of a line: "\nXDBInitXbase(".
  string(REGEX MATCHALL "\nXDB[A-Za-z]+\\(" names "${text}")
  foreach(name ${names})
    string(REGEX REPLACE "\n(XDB[A-Za-z]+)\\(" "\\1" name "${name}")
    list(APPEND defined ${name})
  endforeach()
endforeach()

set(def "; Generated from include/xdb.h and src/driver; do not edit.\nLIBRARY xdb.dll\nEXPORTS\n")
set(count 0)
foreach(declaration ${declarations})
  string(REGEX REPLACE "XDBAPI int32_t XDBCALL[ \t\n]+(XDB[A-Za-z]+)\\(.*" "\\1" name "${declaration}")
  list(FIND defined ${name} at)
  if(at LESS 0)
    continue()
  endif()
  # Every argument is 32 bits wide: four bytes per comma-separated parameter.
  string(REGEX REPLACE "^[^(]*\\(([^)]*)\\);$" "\\1" parameters "${declaration}")
  string(REGEX REPLACE "[^,]" "" commas "${parameters}")
  string(LENGTH "${commas}" comma_count)
  math(EXPR bytes "(${comma_count} + 1) * 4")
  string(APPEND def "  ${name} = ${name}@${bytes}\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no XDB export is defined in the driver's sources")
endif()

if(EXISTS ${DEF_OUTPUT})
  file(READ ${DEF_OUTPUT} old)
  if(old STREQUAL def)
    return()
  endif()
endif()
file(WRITE ${DEF_OUTPUT} "${def}")
