# Checks that the kernel DLL carries libjpeg-turbo inside: no JPEG DLL among
# its imports, none of libjpeg's functions among its exports, and the image
# helpers exported. Run with cmake -P: OBJDUMP and DLL.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(TOLOWER "${dump}" lower)
if(lower MATCHES "dll name: [^\n]*jpeg[^\n]*")
  message(FATAL_ERROR "${DLL} imports a JPEG library: ${CMAKE_MATCH_0}")
endif()
if(dump MATCHES "\\] (jpeg_[A-Za-z_]+)")
  message(FATAL_ERROR "${DLL} exports libjpeg's ${CMAKE_MATCH_1}")
endif()
foreach(name
    _ZN17KoRobotImageUtils9LoadImageEPKcP19IKoRobotSurfacePoolPP15IKoRobotSurface
    _ZN17KoRobotImageUtils9LoadImageEPKhjP19IKoRobotSurfacePoolPP15IKoRobotSurface
    _ZN17KoRobotImageUtils9SaveImageEPKcP15IKoRobotSurface
    _ZN17KoRobotImageUtils9SaveImageERK14SKoNLImageDataP23IKoRobotMemoryBlockPoolPP19IKoRobotMemoryBlock)
  string(FIND "${dump}" "] ${name}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${DLL} does not export ${name}")
  endif()
endforeach()
message(STATUS "${DLL}: libjpeg-turbo linked in, image helpers exported")
