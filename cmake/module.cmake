# orvik_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One folder is one static library `orvik_<name>`: every .cpp of the folder that is not a test,
# plus the platform folder (posix/ or win/) beneath it. Each `*_test.cpp` joins the folder's one
# test executable `<name>_test`, run by ctest (under Wine in the Windows lane).
function(orvik_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  if(WIN32)
    set(plat win)
  else()
    set(plat posix)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${plat}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${plat}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  # A folder's main.cpp is its program's entry, built by the folder's own CMakeLists.txt.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(orvik_${name} STATIC ${srcs})
    target_include_directories(orvik_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(orvik_${name} PUBLIC ${M_DEPS})
  else()
    add_library(orvik_${name} INTERFACE)
    target_include_directories(orvik_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(orvik_${name} INTERFACE ${M_DEPS})
  endif()
  if(ORVIK_TESTS AND tests)
    orvik_test(${name}_test SOURCES ${tests} DEPS orvik_${name} ${M_TEST_DEPS})
  endif()
endfunction()

# orvik_test(<exe> SOURCES ... DEPS ...): one GoogleTest executable, registered with ctest.
# Each run leaves its results in <build>/test-results/<exe>.xml for the summary line.
function(orvik_test exe)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_DEPS} orvik_testing GTest::gtest GTest::gmock)
  set(results ${CMAKE_BINARY_DIR}/test-results)
  if(WIN32)
    set(xml "xml:Z:${results}/${exe}.xml")
  else()
    set(xml "xml:${results}/${exe}.xml")
  endif()
  add_test(NAME ${exe} COMMAND ${exe})
  set_tests_properties(${exe} PROPERTIES
    ENVIRONMENT "GTEST_OUTPUT=${xml};ORVIK_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
    TIMEOUT 900)
endfunction()
