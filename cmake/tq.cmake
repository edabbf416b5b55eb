# tq_subsystem(NAME [DIRS d...] [DEPS t...] [TEST_DEPS t...])
#
# Builds the static library tq_NAME from every *.cpp of the folder (and of the
# listed sub-folders) that is not a test (*_test.cpp) or a fuzz target
# (*_fuzz.cpp), and one test binary tq_NAME_tests from the *_test.cpp files,
# registered test by test with CTest. A folder with no sources yet gives an
# interface library, so that others can already name it.
function(tq_subsystem name)
  cmake_parse_arguments(TQ "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(test_patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(d ${TQ_DIRS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND test_patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  file(GLOB tests CONFIGURE_DEPENDS ${test_patterns})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  list(APPEND srcs ${TQ_EXTRA_SOURCES})
  set(lib tq_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_link_libraries(${lib} PUBLIC ${TQ_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${TQ_DEPS})
  endif()
  if(tests)
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${TQ_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
