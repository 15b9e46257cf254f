# Runs till's typed session with a command file on standard input, as a
# person would type it; fails unless the program ends with status 0.
# cmake -DTILL=<till> -DINPUT=<command file> -P run_typed.cmake
execute_process(COMMAND ${TILL} --interactive INPUT_FILE ${INPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "till --interactive < ${INPUT} ended with ${rc}")
endif()
