# One file pair per system behind each platform interface: files named
# *_win32.cpp are the Windows side, the files listed here the POSIX side.
set(NUVRA_POSIX_ONLY_SOURCES
    corvane/posix_device.cpp
    corvane/worker_thread.cpp
    src/platform/named_semaphore.cpp
    src/platform/text.cpp)

# Removes from the list in variable `var` the sources of the other system.
function(nuvra_platform_sources var)
  set(sources ${${var}})
  if(WIN32)
    foreach(posix ${NUVRA_POSIX_ONLY_SOURCES})
      list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${posix})
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
