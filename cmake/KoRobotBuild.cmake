# Shared build rules: warnings, sanitizers and the source globbing that lets
# every library pick up its own platform files.

add_compile_options(-Wall -Wextra)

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
