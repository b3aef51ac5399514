# The Windows DLLs: NUVRA.dll and Corvane.dll with the export tables of
# src/api/export_table.txt and corvane/export_table.txt.  Each is linked with
# a module definition made from its table at build time, and its import
# library (NUVRA.lib, Corvane.lib, the files that callers link) is made by
# `dlltool -k` from the same table after the link, in place of the linker's.
if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY NAMES ${NUVRA_MINGW_TRIPLE}-objcopy objcopy REQUIRED)
endif()
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${NUVRA_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
endif()

# target: a SHARED library; module: its file name; table: its export table.
function(nuvra_windows_dll target module table)
  cmake_parse_arguments(PARSE_ARGV 3 arg "ALIASES" "" "")
  get_filename_component(stem ${module} NAME_WE)
  set(link_def ${CMAKE_CURRENT_BINARY_DIR}/${stem}.def)
  set(import_def ${CMAKE_CURRENT_BINARY_DIR}/${stem}-import.def)
  set(aliases OFF)
  if(arg_ALIASES)
    set(aliases ON)
  endif()
  add_custom_command(
    OUTPUT ${link_def} ${import_def}
    COMMAND ${CMAKE_COMMAND} -DTABLE=${table} -DMODULE=${module} -DLINK_DEF=${link_def}
            -DIMPORT_DEF=${import_def} -DALIASES=${aliases} -P ${CMAKE_SOURCE_DIR}/cmake/module_definition.cmake
    DEPENDS ${table} ${CMAKE_SOURCE_DIR}/cmake/module_definition.cmake
    COMMENT "Module definition of ${module}")
  # A .def among the sources goes to the linker as the module definition.
  target_sources(${target} PRIVATE ${link_def})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${stem} PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -k -d ${import_def} -D ${module} -l $<TARGET_LINKER_FILE:${target}>
    COMMENT "Import library of ${module}")
  # The DLL ships stripped; its symbols stay beside it in ${module}.debug,
  # which a debugger finds through the DLL's debug link.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${target}>
            ${CMAKE_OBJCOPY} --add-gnu-debuglink=${module}.debug $<TARGET_FILE_NAME:${target}>
    COMMENT "Symbols of ${module} apart")
endfunction()

# The named semaphores hash long names with the system's SHA-256.
target_link_libraries(nuvra_static PUBLIC bcrypt)
target_link_libraries(nuvra PRIVATE bcrypt)

# Only the module definitions export: the declarations carry no dllexport.
target_compile_definitions(corvane PRIVATE CVN_EXPORT=)
target_sources(corvane PRIVATE ${CMAKE_SOURCE_DIR}/corvane/dll_main_win32.cpp)
nuvra_windows_dll(corvane Corvane.dll ${CMAKE_SOURCE_DIR}/corvane/export_table.txt)

target_compile_definitions(nuvra PRIVATE NUVRA_EXPORT= NUVRA_ENTRY_POINT_DLLMAIN)
target_sources(nuvra PRIVATE ${CMAKE_SOURCE_DIR}/src/api/dll_main_win32.cpp)
nuvra_windows_dll(nuvra NUVRA.dll ${CMAKE_SOURCE_DIR}/src/api/export_table.txt ALIASES)
