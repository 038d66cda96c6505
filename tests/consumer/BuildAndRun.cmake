# Driven by ConsumerTests.cmake with cmake -P; ZV_STEP says which step runs:
#   install     cmake --install the build into <work>/prefix and check what landed there
#   cmake       configure and build this directory against the prefix with find_package, run it
#               and the client test written with the installed test double
#   pkg-config  compile main.cpp with the flags of zvchipsrvtovra.pc, and the client test with
#               those of zvchipsrvtovra-testing.pc and gtest_main, and run both
#   components  configure this directory asking for a component that is unknown, and for the
#               test double where GoogleMock cannot be found: each must fail with its reason
cmake_minimum_required(VERSION 3.25)

set(prefix ${ZV_WORK_DIR}/prefix)
# A cross build's consumer is configured with the same toolchain file and run by its emulator.
if(ZV_TOOLCHAIN_FILE)
    set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${ZV_TOOLCHAIN_FILE})
else()
    set(toolchain_args -DCMAKE_CXX_COMPILER=${ZV_CXX})
endif()
# The command that configures this directory against the prefix; each step adds -B and options.
set(configure_args ${CMAKE_COMMAND} -S ${ZV_SOURCE_DIR} -G ${ZV_GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${toolchain_args})

function(run)
    execute_process(COMMAND ${ARGV} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(ZV_STEP STREQUAL "install")
    file(REMOVE_RECURSE ${prefix})
    run(${CMAKE_COMMAND} --install ${ZV_BUILD_DIR} --prefix ${prefix})
    foreach(file
            ${ZV_LIBDIR}/vendor.zavex.hardware.zvchipsrvtovra-V2-cpp.so
            ${ZV_LIBDIR}/libbinderhost.so
            ${ZV_LIBDIR}/cmake/zvchipsrvtovra/zvchipsrvtovraConfig.cmake
            ${ZV_LIBDIR}/cmake/zvchipsrvtovra/zvchipsrvtovraConfigVersion.cmake
            ${ZV_LIBDIR}/pkgconfig/zvchipsrvtovra.pc
            ${ZV_LIBDIR}/pkgconfig/zvchipsrvtovra-testing.pc
            ${ZV_INCLUDEDIR}/vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h
            ${ZV_INCLUDEDIR}/vendor/zavex/hardware/zvchipsrvtovra/TovraTestResult.h
            ${ZV_INCLUDEDIR}/binderhost/binder/Parcel.h
            ${ZV_INCLUDEDIR}/binderhost/utils/String16.h
            ${ZV_INCLUDEDIR}/vendor/zavex/hardware/zvchipsrvtovra/testing/MockZvChipSrvTovra.h
            ${ZV_LIBDIR}/cmake/zvchipsrvtovra/zvchipsrvtovraTestingTargets.cmake)
        if(NOT EXISTS ${prefix}/${file})
            message(FATAL_ERROR "not installed: ${file}")
        endif()
    endforeach()

elseif(ZV_STEP STREQUAL "cmake")
    set(build ${ZV_WORK_DIR}/cmake-build)
    file(REMOVE_RECURSE ${build})
    run(${configure_args} -B ${build}
        -DZV_WITH_MOCK=ON
        -DCMAKE_BUILD_TYPE=${ZV_BUILD_TYPE}
        "-DCMAKE_CXX_FLAGS=${ZV_CXX_FLAGS}"
        "-DCMAKE_EXE_LINKER_FLAGS=${ZV_EXE_LINKER_FLAGS}")
    run(${CMAKE_COMMAND} --build ${build})
    run(${ZV_EMULATOR} ${build}/consumer)
    run(${ZV_EMULATOR} ${build}/mock_client_test)

elseif(ZV_STEP STREQUAL "pkg-config")
    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message("pkg-config not found")
        return()
    endif()
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${ZV_LIBDIR}/pkgconfig)
    # A cross build takes GoogleMock's .pc files from the target architecture's directory.
    if(ZV_TOOLCHAIN_FILE)
        set(ENV{PKG_CONFIG_LIBDIR}
            /usr/lib/${ZV_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
    endif()
    separate_arguments(cxx_flags UNIX_COMMAND "${ZV_CXX_FLAGS} ${ZV_EXE_LINKER_FLAGS}")
    # Compiles `source` with the flags of the pkg-config `modules` into `exe`, and runs it.
    function(build_and_run source exe)
        execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${ARGN}
            OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
        run(${ZV_CXX} -std=c++17 ${cxx_flags} ${ZV_SOURCE_DIR}/${source} ${pc_flags}
            -Wl,-rpath,${prefix}/${ZV_LIBDIR} -o ${ZV_WORK_DIR}/${exe})
        run(${ZV_EMULATOR} ${ZV_WORK_DIR}/${exe})
    endfunction()
    build_and_run(main.cpp pkg-config-consumer zvchipsrvtovra)
    build_and_run(mock_client_test.cpp pkg-config-mock-client-test
        zvchipsrvtovra-testing gtest_main)

elseif(ZV_STEP STREQUAL "components")
    # Configures this directory asking for `component` (with `option`), which must fail with
    # `reason` in its output.
    function(expect_refusal component option reason)
        set(build ${ZV_WORK_DIR}/components-build)
        file(REMOVE_RECURSE ${build})
        execute_process(COMMAND ${configure_args} -B ${build}
                -DZV_REQUIRE_COMPONENT=${component} ${option}
            OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
        message("${output}")
        # CMake wraps the reason's lines; it is matched across any white space.
        string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
        if(result EQUAL 0)
            message(FATAL_ERROR "COMPONENTS ${component} ${option}: accepted")
        endif()
        string(FIND "${output}" "${reason}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "COMPONENTS ${component} ${option}: refused without the reason "
                "'${reason}'")
        endif()
    endfunction()
    expect_refusal(nosuch ""
        "unknown component 'nosuch'; the components of zvchipsrvtovra are: testing")
    expect_refusal(testing -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        "the component 'testing' is missing: it needs GoogleMock, and find_package(GTest) does not find GTest::gmock here")

else()
    message(FATAL_ERROR "unknown ZV_STEP '${ZV_STEP}'")
endif()
