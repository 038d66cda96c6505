# Runs the demo with its trace on and checks the merged trace: one JSON document whose events
# name the service, the client and zvcall, with both sides of a call and the flows between them
# (tests/programs/TracedRunTest.cpp checks that each flow links a call's two sides).
#   cmake -DDEMO=demo.sh -DSERVICE_DIR=... -DZVCALL_DIR=... -DTRACE=out.json -P CheckDemoTrace.cmake
file(REMOVE "${TRACE}")
execute_process(COMMAND bash "${DEMO}" "${SERVICE_DIR}" "${ZVCALL_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the traced demo failed: ${result}")
endif()
file(READ "${TRACE}" content)
string(JSON count ERROR_VARIABLE error LENGTH "${content}" traceEvents)
if(error)
    message(FATAL_ERROR "the demo's trace is not one JSON document with traceEvents: ${error}")
endif()
foreach(want "\"zvchipsrvtovra-service\"" "\"zvchipsrvtovra-client\"" "\"zvcall\""
        "::tovraTest::cppClient\"" "::tovraTest::cppServer\"" "\"binder transaction\""
        "\"ph\":\"s\"" "\"ph\":\"f\"")
    string(FIND "${content}" "${want}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the demo's trace lacks ${want}")
    endif()
endforeach()
