# Writes the module definitions of a DLL from its export table.
#   cmake -DTABLE=... -DMODULE=NUVRA.dll -DLINK_DEF=... -DIMPORT_DEF=... [-DALIASES=ON] -P module_definition.cmake
#
# The table has one export a line, in ordinal order from 1: its name and the
# bytes of its stdcall arguments, or "cdecl" for a function without
# decoration.  '#' starts a comment.
#
# LINK_DEF is what the DLL is linked with: each stdcall function is exported
# under its plain name (NAME = NAME@N) at its ordinal.  With ALIASES, every
# stdcall function but DllMain above the table's line ALIASES (or, without
# one, in the whole table) is exported a second time under its decorated
# name _NAME@N, these names in ASCII order where that line stands; the
# functions below it follow them, under their plain names alone.
#
# IMPORT_DEF is what `dlltool -k` makes the import library from: the names as
# callers' compilers write them (NAME@N), which -k binds to the plain exports.
cmake_policy(SET CMP0054 NEW)  # a quoted word is no variable
foreach(required TABLE MODULE LINK_DEF IMPORT_DEF)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "module_definition.cmake: ${required} is not set")
  endif()
endforeach()

file(STRINGS ${TABLE} lines)
set(link "LIBRARY \"${MODULE}\"\nEXPORTS\n")
set(import "${link}")
set(decorated "")
set(ordinal 0)
set(aliased ON)  # rows above the line ALIASES get decorated names too

# Appends the decorated names gathered so far, in ASCII order, at the next ordinals.
macro(emit_aliases)
  list(SORT decorated COMPARE STRING CASE SENSITIVE)
  foreach(alias ${decorated})
    math(EXPR ordinal "${ordinal} + 1")
    string(REGEX REPLACE "^_" "" target "${alias}")
    string(APPEND link "    ${alias} = ${target} @${ordinal}\n")
  endforeach()
  set(decorated "")
endmacro()

foreach(line ${lines})
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(line STREQUAL "ALIASES")
    if(ALIASES)
      emit_aliases()
    endif()
    set(aliased OFF)
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+|cdecl)$")
    message(FATAL_ERROR "${TABLE}: not an export line: '${line}'")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(bytes ${CMAKE_MATCH_2})
  math(EXPR ordinal "${ordinal} + 1")
  if(bytes STREQUAL "cdecl")
    string(APPEND link "    ${name} @${ordinal}\n")
    string(APPEND import "    ${name} @${ordinal}\n")
  else()
    string(APPEND link "    ${name} = ${name}@${bytes} @${ordinal}\n")
    string(APPEND import "    ${name}@${bytes} @${ordinal}\n")
    if(ALIASES AND aliased AND NOT name STREQUAL "DllMain")
      list(APPEND decorated "_${name}@${bytes}")
    endif()
  endif()
endforeach()
if(ALIASES)
  emit_aliases()
endif()

# Written only when changed, so that an unchanged table relinks nothing.
file(CONFIGURE OUTPUT ${LINK_DEF} CONTENT "${link}" @ONLY)
file(CONFIGURE OUTPUT ${IMPORT_DEF} CONTENT "${import}" @ONLY)
