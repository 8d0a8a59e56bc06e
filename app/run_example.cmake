# The first command of the README: the specified estimation on the bundled example, then the
# least-squares fit of the same data, ending with its table of parameters, intervals and
# verdicts, the answer to trust. Each run works in a scratch copy of the example, so that the
# repository stays clean and the specified run's directory holds its own result alone.
#
#   cmake -DCELLFIT=path/to/cellfit -DEXAMPLE=examples/flowcell -DRUN_DIR=dir -P run_example.cmake
#
# The specified run is in RUN_DIR, the least-squares fit in RUN_DIR-least-squares, its whole
# console in cellfit.log there.
foreach(variable CELLFIT EXAMPLE RUN_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_example.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${RUN_DIR})
file(COPY ${EXAMPLE}/ DESTINATION ${RUN_DIR})
execute_process(COMMAND ${CELLFIT} WORKING_DIRECTORY ${RUN_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cellfit ended with status ${status} in ${RUN_DIR}")
endif()

set(least_squares_dir ${RUN_DIR}-least-squares)
file(REMOVE_RECURSE ${least_squares_dir})
file(COPY ${EXAMPLE}/ DESTINATION ${least_squares_dir})
execute_process(COMMAND ${CELLFIT} --least-squares WORKING_DIRECTORY ${least_squares_dir}
  OUTPUT_VARIABLE console ERROR_VARIABLE console RESULT_VARIABLE status)
file(WRITE ${least_squares_dir}/cellfit.log "${console}")

# The table is the block that begins with the intervals' heading; where it cannot be found the
# whole console is shown rather than nothing.
string(FIND "${console}" "95 % profile-likelihood intervals" table_start)
if(table_start EQUAL -1)
  set(table "${console}")
else()
  string(SUBSTRING "${console}" ${table_start} -1 table)
  string(FIND "${table}" "\n\n" table_end)
  if(NOT table_end EQUAL -1)
    string(SUBSTRING "${table}" 0 ${table_end} table)
  endif()
endif()
string(STRIP "${table}" table)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
  "\nThe least-squares fit of the same data (cellfit --least-squares in ${least_squares_dir}, its whole console in cellfit.log there):\n\n${table}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cellfit --least-squares ended with status ${status} in ${least_squares_dir}")
endif()
