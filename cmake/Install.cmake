# Install rules: headers, both libraries, the CMake package and the pkg-config file.
#
#   include/vendor/zavex/hardware/zvchipsrvtovra/*.h    the package's public headers
#   include/binderhost/{binder,utils}/*.h              the host platform's headers
#   include/vendor/.../zvchipsrvtovra/testing/*.h      the test double (with GoogleMock only)
#   lib/libbinderhost.so*, lib/vendor.zavex.hardware.zvchipsrvtovra-V2-cpp.so
#   lib/cmake/zvchipsrvtovra/                          find_package(zvchipsrvtovra CONFIG)
#   lib/pkgconfig/zvchipsrvtovra.pc, lib/pkgconfig/zvchipsrvtovra-testing.pc (with GoogleMock only)
#   bin/zvchipsrvtovra-service, bin/zvchipsrvtovra-client, bin/zvcall
include(CMakePackageConfigHelpers)

set(ZVCHIPSRVTOVRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zvchipsrvtovra)

# The public headers need C++17 (std::optional, std::string_view), also in projects outside.
target_compile_features(binderhost PUBLIC cxx_std_17)
target_compile_features(zvchipsrvtovra PUBLIC cxx_std_17)
# Installed binaries find the package's libraries from their own location, wherever the prefix
# is moved and without LD_LIBRARY_PATH: the interface library the platform library beside it,
# programs the libraries in ../lib (as CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LIBDIR place them).
set_target_properties(zvchipsrvtovra PROPERTIES INSTALL_RPATH "$ORIGIN")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(ZVCHIPSRVTOVRA_PROGRAM_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
    file(RELATIVE_PATH ZVCHIPSRVTOVRA_BIN_TO_LIB
        "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set(ZVCHIPSRVTOVRA_PROGRAM_RPATH "$ORIGIN/${ZVCHIPSRVTOVRA_BIN_TO_LIB}")
endif()

# Installs programs into the prefix's bin directory with the run path above.
function(zv_install_programs)
    set_target_properties(${ARGV} PROPERTIES INSTALL_RPATH "${ZVCHIPSRVTOVRA_PROGRAM_RPATH}")
    install(TARGETS ${ARGV} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

install(TARGETS binderhost zvchipsrvtovra
    EXPORT zvchipsrvtovraTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vendor
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h"
    PATTERN testing EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/binder
                  ${PROJECT_SOURCE_DIR}/platform/include/utils
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/binderhost
    FILES_MATCHING PATTERN "*.h")

install(EXPORT zvchipsrvtovraTargets
    NAMESPACE zvchipsrvtovra::
    FILE zvchipsrvtovraTargets.cmake
    DESTINATION ${ZVCHIPSRVTOVRA_INSTALL_CMAKEDIR})
# The test double and its target, in an export set of its own that the package loads only where
# GoogleMock is found (the rest of the package does not need it).
if(TARGET zvchipsrvtovra_testing)
    install(TARGETS zvchipsrvtovra_testing EXPORT zvchipsrvtovraTestingTargets)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vendor/zavex/hardware/zvchipsrvtovra/testing
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vendor/zavex/hardware/zvchipsrvtovra
        FILES_MATCHING PATTERN "*.h")
    install(EXPORT zvchipsrvtovraTestingTargets
        NAMESPACE zvchipsrvtovra::
        FILE zvchipsrvtovraTestingTargets.cmake
        DESTINATION ${ZVCHIPSRVTOVRA_INSTALL_CMAKEDIR})
endif()
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/zvchipsrvtovraConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zvchipsrvtovraConfig.cmake
    INSTALL_DESTINATION ${ZVCHIPSRVTOVRA_INSTALL_CMAKEDIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/zvchipsrvtovraConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/zvchipsrvtovraConfig.cmake
    ${PROJECT_BINARY_DIR}/zvchipsrvtovraConfigVersion.cmake
    DESTINATION ${ZVCHIPSRVTOVRA_INSTALL_CMAKEDIR})

# The .pc files locate the prefix from their own place, so `cmake --install --prefix` anywhere
# works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ZVCHIPSRVTOVRA_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(ZVCHIPSRVTOVRA_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH ZVCHIPSRVTOVRA_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" ZVCHIPSRVTOVRA_PC_UP "${ZVCHIPSRVTOVRA_PC_UP}")
    set(ZVCHIPSRVTOVRA_PC_LIBDIR "\${pcfiledir}/${ZVCHIPSRVTOVRA_PC_UP}/${CMAKE_INSTALL_LIBDIR}")
    set(ZVCHIPSRVTOVRA_PC_INCLUDEDIR
        "\${pcfiledir}/${ZVCHIPSRVTOVRA_PC_UP}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zvchipsrvtovra.pc.in
    ${PROJECT_BINARY_DIR}/zvchipsrvtovra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zvchipsrvtovra.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The test double's: the package's flags and GoogleMock's (its gmock.pc, which brings gtest.pc).
if(TARGET zvchipsrvtovra_testing)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/zvchipsrvtovra-testing.pc.in
        ${PROJECT_BINARY_DIR}/zvchipsrvtovra-testing.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/zvchipsrvtovra-testing.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
