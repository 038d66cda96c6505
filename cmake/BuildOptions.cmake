# Compile options of this project's own targets: warnings, 64-bit file offsets, direct calls
# inside the shared libraries. They live on the targets (through the INTERFACE target
# zvchipsrvtovra_build_options, linked PRIVATE), never on a directory, so that a project that
# adds this one with add_subdirectory or FetchContent compiles its own files with its own options;
# and -Werror is on only where this project is built on its own (ZVCHIPSRVTOVRA_WARNINGS_AS_ERRORS),
# so another compiler's new warnings in our code do not break someone else's build.
add_library(zvchipsrvtovra_build_options INTERFACE)
target_compile_options(zvchipsrvtovra_build_options INTERFACE
    -Wall -Wextra
    $<$<BOOL:${ZVCHIPSRVTOVRA_WARNINGS_AS_ERRORS}>:-Werror>
    # The shared libraries call their own exported functions directly instead of through the
    # PLT: nothing is meant to interpose them, and the parcel primitives are on every call's hot
    # path.
    -fno-semantic-interposition)
# 64-bit file offsets on 32-bit targets too: with a 32-bit off_t, readdir fails (EOVERFLOW) on
# file systems with 64-bit directory offsets, and large files cannot be handled. No installed
# header holds a type whose layout depends on it, so users of the package need not define it.
target_compile_definitions(zvchipsrvtovra_build_options INTERFACE _FILE_OFFSET_BITS=64)

# The lock annotations (GUARDED_BY, REQUIRES, ACQUIRED_AFTER, ...) checked by clang, as errors
# whatever ZVCHIPSRVTOVRA_WARNINGS_AS_ERRORS says: the option is asked for to catch lock faults.
# -Wthread-safety-beta is what checks the lock order (ACQUIRED_AFTER, ACQUIRED_BEFORE).
if(ZVCHIPSRVTOVRA_THREAD_SAFETY_ANALYSIS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ZVCHIPSRVTOVRA_THREAD_SAFETY_ANALYSIS needs clang (-Wthread-safety); "
            "configure with -DCMAKE_CXX_COMPILER=clang++")
    endif()
    target_compile_options(zvchipsrvtovra_build_options INTERFACE
        -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta)
endif()

# Links zvchipsrvtovra_build_options into every target that compiles sources and is defined in
# `dir` or below, so that a new target needs nothing to get them. Called once, at the end of the
# top CMakeLists.txt.
function(zv_apply_build_options dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            target_link_libraries(${target} PRIVATE zvchipsrvtovra_build_options)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        zv_apply_build_options(${subdir})
    endforeach()
endfunction()
