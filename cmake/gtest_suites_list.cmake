# Writes OUT: one add_test per suite that EXE lists (cmake -P; EXE, OUT, LABEL, WORKDIR).
# The listing runs the sanitised executable without its leak check: it starts no test.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND ${EXE} --gtest_list_tests RESULT_VARIABLE status OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
# A fresh build has no timings yet: ctest starts the entries with the highest cost first, and a
# suite's cost is its number of cases, weighed by kind (a peer case starts servers).
if(LABEL STREQUAL "peer")
  set(weight 3)
else()
  set(weight 1)
endif()
set(script "")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0."), cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
foreach(suite IN LISTS suites)
  math(EXPR cost "${cases_${suite}} * ${weight}")
  string(APPEND script
    "add_test([=[${suite}]=] [==[${EXE}]==] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${LABEL}]=] WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " COST ${cost})\n")
endforeach()
file(WRITE ${OUT}.new "${script}")
file(RENAME ${OUT}.new ${OUT})
