# One ctest entry per GoogleTest suite (`Suite.*`), so that a suite's cases share one process
# and its suite fixtures are made once. After each link the executable lists its cases and a
# small script writes the entries; ctest reads them through the directory's include file.
function(qv_gtest_suites target label)
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${listing} -D LABEL=${label}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -P ${QV_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${listing} VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${listing}\")\n  include(\"${listing}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
set(QV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)
