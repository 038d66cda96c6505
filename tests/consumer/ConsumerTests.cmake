# CTest tests for the installed package: install this build into a prefix under the build tree,
# then build tests/consumer against that prefix the way an outside project would (with CMake, and
# with pkg-config), using this build's compiler and flags so sanitizer builds stay consistent, and
# run it. A cross build hands its toolchain file on, and runs the programs with its emulator.
set(ZV_CONSUMER_WORK ${PROJECT_BINARY_DIR}/consumer-test)
set(ZV_CONSUMER_ARGS
    -DZV_BUILD_DIR=${PROJECT_BINARY_DIR}
    -DZV_WORK_DIR=${ZV_CONSUMER_WORK}
    -DZV_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}
    -DZV_LIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DZV_LIBRARY_ARCHITECTURE=${CMAKE_LIBRARY_ARCHITECTURE}
    -DZV_INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    -DZV_GENERATOR=${CMAKE_GENERATOR}
    -DZV_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DZV_CXX=${CMAKE_CXX_COMPILER}
    "-DZV_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DZV_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    "-DZV_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
    "-DZV_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
set(ZV_CONSUMER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/BuildAndRun.cmake)

add_test(NAME consumer.install_into_prefix
    COMMAND ${CMAKE_COMMAND} ${ZV_CONSUMER_ARGS} -DZV_STEP=install -P ${ZV_CONSUMER_SCRIPT})
set_tests_properties(consumer.install_into_prefix PROPERTIES
    FIXTURES_SETUP zv_installed_package)

add_test(NAME consumer.installed_package_round_trip
    COMMAND ${CMAKE_COMMAND} ${ZV_CONSUMER_ARGS} -DZV_STEP=cmake -P ${ZV_CONSUMER_SCRIPT})
add_test(NAME consumer.pkg_config_round_trip
    COMMAND ${CMAKE_COMMAND} ${ZV_CONSUMER_ARGS} -DZV_STEP=pkg-config -P ${ZV_CONSUMER_SCRIPT})
add_test(NAME consumer.missing_components_are_refused_with_the_reason
    COMMAND ${CMAKE_COMMAND} ${ZV_CONSUMER_ARGS} -DZV_STEP=components -P ${ZV_CONSUMER_SCRIPT})
set_tests_properties(consumer.installed_package_round_trip consumer.pkg_config_round_trip
    consumer.missing_components_are_refused_with_the_reason
    PROPERTIES FIXTURES_REQUIRED zv_installed_package)
set_tests_properties(consumer.install_into_prefix consumer.installed_package_round_trip
    consumer.pkg_config_round_trip consumer.missing_components_are_refused_with_the_reason
    PROPERTIES LABELS consumer)
set_tests_properties(consumer.pkg_config_round_trip PROPERTIES
    SKIP_REGULAR_EXPRESSION "pkg-config not found")
