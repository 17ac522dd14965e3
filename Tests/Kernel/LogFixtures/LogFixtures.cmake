# Log loader tests. The kernel loads "libKoRobotLog.so" by name, so each test
# executable is handed its own library through LD_LIBRARY_PATH: the counting
# fixture, a library without the factory, an empty folder (no library at
# all), or the real stand-in. Included from Tests/Kernel/CMakeLists.txt after
# the test executables exist.

set(KO_LOG_FIXTURE_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(KO_LOG_FIXTURE_OUTPUT ${CMAKE_BINARY_DIR}/LogFixtures)

# The loader remembers a search folder that did not exist when the process
# started, so the empty folder is made at configure time.
file(MAKE_DIRECTORY ${KO_LOG_FIXTURE_OUTPUT}/Empty)

# The record lives in the test executable; the fixture libraries find it
# there when they are loaded.
add_library(KoTestLogRecord STATIC ${KO_LOG_FIXTURE_SOURCE}/KoTestLogRecord.cpp)
target_include_directories(KoTestLogRecord PUBLIC ${KO_LOG_FIXTURE_SOURCE})
target_link_libraries(KoTestLogRecord PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

add_library(KoTestCountingLog SHARED
  ${KO_LOG_FIXTURE_SOURCE}/KoTestCountingLogger.cpp
  ${KO_LOG_FIXTURE_SOURCE}/KoTestLogLibraryLife.cpp)
add_library(KoTestLogWithoutFactory SHARED
  ${KO_LOG_FIXTURE_SOURCE}/KoTestLoggerWithoutFactory.cpp
  ${KO_LOG_FIXTURE_SOURCE}/KoTestLogLibraryLife.cpp)
foreach(lib KoTestCountingLog KoTestLogWithoutFactory)
  target_include_directories(${lib} PRIVATE ${KO_LOG_FIXTURE_SOURCE} ${CMAKE_SOURCE_DIR}/Core/KoRobotKernel/Src)
endforeach()
set_target_properties(KoTestCountingLog PROPERTIES
  OUTPUT_NAME KoRobotLog LIBRARY_OUTPUT_DIRECTORY ${KO_LOG_FIXTURE_OUTPUT}/Counting)
set_target_properties(KoTestLogWithoutFactory PROPERTIES
  OUTPUT_NAME KoRobotLog LIBRARY_OUTPUT_DIRECTORY ${KO_LOG_FIXTURE_OUTPUT}/NoFactory)

foreach(test KoRobotLogUtilsTest KoRobotLogMissingTest KoRobotLogNoFactoryTest KoRobotLogFolderTest)
  set_target_properties(Kernel${test} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(Kernel${test} PRIVATE KoTestLogRecord)
endforeach()
add_dependencies(KernelKoRobotLogUtilsTest KoTestCountingLog)
add_dependencies(KernelKoRobotLogMissingTest KoTestCountingLog)
add_dependencies(KernelKoRobotLogNoFactoryTest KoTestLogWithoutFactory)
# The folder test makes the kernel's log folder beside itself, so it lives
# in a folder of its own, where no other program sees that folder.
add_dependencies(KernelKoRobotLogFolderTest KoTestLogWithoutFactory KoTestCountingLog)
set_target_properties(KernelKoRobotLogFolderTest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KO_LOG_FIXTURE_OUTPUT}/Folder)
target_compile_definitions(KernelKoRobotLogFolderTest PRIVATE KOROBOT_LOG_FOLDER="${KOROBOT_LOG_FOLDER}"
  KO_TEST_COUNTING_LOG_PATH="$<TARGET_FILE:KoTestCountingLog>")
target_compile_definitions(KernelKoRobotLogMissingTest PRIVATE
  KO_TEST_LOG_EMPTY_DIR="${KO_LOG_FIXTURE_OUTPUT}/Empty"
  KO_TEST_COUNTING_LOG_PATH="$<TARGET_FILE:KoTestCountingLog>")

foreach(test KoRobotLogStandInTest KoRobotLogStandInAllocTest)
  target_link_libraries(Kernel${test} PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(Kernel${test} KoRobotLog)
endforeach()
# Replaces the global allocation functions, which the stand-in must reach.
set_target_properties(KernelKoRobotLogStandInAllocTest PROPERTIES ENABLE_EXPORTS ON)

# gtest_discover_tests fixes the test properties when it is called, so the
# search path is set by a ctest include file that runs after the discovered
# tests are defined (each executable's test list is known there).
set(KO_LOG_TEST_PATHS
  "KernelKoRobotLogUtilsTest=${KO_LOG_FIXTURE_OUTPUT}/Counting"
  "KernelKoRobotLogMissingTest=${KO_LOG_FIXTURE_OUTPUT}/Empty"
  "KernelKoRobotLogNoFactoryTest=${KO_LOG_FIXTURE_OUTPUT}/NoFactory"
  "KernelKoRobotLogFolderTest=${KO_LOG_FIXTURE_OUTPUT}/NoFactory"
  "KernelKoRobotLogStandInTest=$<TARGET_FILE_DIR:KoRobotLog>"
  "KernelKoRobotLogStandInAllocTest=$<TARGET_FILE_DIR:KoRobotLog>")
set(KO_LOG_TEST_ENVIRONMENT "")
foreach(entry IN LISTS KO_LOG_TEST_PATHS)
  string(REGEX REPLACE "=.*" "" test_target "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" test_path "${entry}")
  string(APPEND KO_LOG_TEST_ENVIRONMENT
    "if(${test_target}_TESTS)\n"
    "  set_tests_properties(\${${test_target}_TESTS} PROPERTIES ENVIRONMENT \"LD_LIBRARY_PATH=${test_path}\")\n"
    "endif()\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/KoLogTestEnvironment.cmake CONTENT "${KO_LOG_TEST_ENVIRONMENT}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/KoLogTestEnvironment.cmake)
