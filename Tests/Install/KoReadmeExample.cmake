# Checks that README holds the example host program whole, as one fenced C++
# block. Run with cmake -P: README and EXAMPLE, the two files' paths.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${EXAMPLE} as it is: copy the file into its ```cpp block again")
endif()
message(STATUS "README.md shows ${EXAMPLE} as it is")
