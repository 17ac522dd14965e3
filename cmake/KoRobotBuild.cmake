# Shared build rules: warnings, sanitizers and the source globbing that lets
# every library pick up its own platform files.

add_compile_options(-Wall -Wextra)

if(WIN32)
  # The Windows libraries carry their plain names (KoRobotKernel.dll; the
  # debug builds KoRobotKerneld.dll) and are looked up next to the program.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_IMPORT_LIBRARY_PREFIX "")
  if(NOT KOROBOT_SANITIZE STREQUAL "")
    message(FATAL_ERROR "the Windows build has no sanitizer builds")
  endif()
  # Programs of the cross build find the compiler's run-time DLLs beside
  # them, on Windows as under wine.
  if(CMAKE_CROSSCOMPILING)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE ko_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${ko_dll}")
        message(FATAL_ERROR "the cross compiler ships no ${dll}")
      endif()
      file(COPY ${ko_dll} DESTINATION ${CMAKE_BINARY_DIR}/bin)
    endforeach()
  endif()
endif()

# The three libraries' Windows debug builds carry a d suffix.
function(ko_windows_library_names)
  if(WIN32)
    set_target_properties(${ARGN} PROPERTIES DEBUG_POSTFIX d)
  endif()
endfunction()

if(KOROBOT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KOROBOT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KOROBOT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOROBOT_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Collects the .cpp files of a source folder for this platform. Files whose
# name ends in Win.cpp belong to the Windows build, Linux.cpp to the Linux
# build; everything else is shared.
function(ko_collect_sources out_var dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(result)
  foreach(f IN LISTS all)
    get_filename_component(name ${f} NAME)
    if(name MATCHES "Win\\.cpp$")
      if(WIN32)
        list(APPEND result ${f})
      endif()
    elseif(name MATCHES "Linux\\.cpp$")
      if(NOT WIN32)
        list(APPEND result ${f})
      endif()
    else()
      list(APPEND result ${f})
    endif()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()
