# Runs till's typed session with a command file on standard input, as a
# person would type it, and checks its exit status (EXPECT_RC, default 0)
# and, when given, a text its output must hold (EXPECT_OUTPUT).
# cmake -DTILL=<till> -DINPUT=<command file> [-DEXPECT_RC=1 -DEXPECT_OUTPUT=<text>] -P run_typed.cmake
if(NOT DEFINED EXPECT_RC)
  set(EXPECT_RC 0)
endif()
execute_process(COMMAND ${TILL} --interactive INPUT_FILE ${INPUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL EXPECT_RC)
  message(FATAL_ERROR "till --interactive < ${INPUT} ended with ${rc}, not ${EXPECT_RC}")
endif()
if(DEFINED EXPECT_OUTPUT)
  string(FIND "${out}" "${EXPECT_OUTPUT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the output lacks: ${EXPECT_OUTPUT}")
  endif()
endif()
