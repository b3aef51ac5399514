# nuvra_shared_library(TARGET PREFIX...): a shared library with the project's
# version in its file name and its major version in its soname
# (libnuvra.so.1), exporting only the functions whose names start with a
# PREFIX.  Hidden visibility already hides our own symbols; the version
# script also keeps the standard library's template instances, which the
# compiler would otherwise export, out of the dynamic symbol table.
function(nuvra_shared_library target)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(UNIX AND NOT APPLE)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    set(globals "")
    foreach(prefix ${ARGN})
      string(APPEND globals " ${prefix}*;")
    endforeach()
    file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:${globals}\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
