# Configures and builds the superproject beside this file, which adds this project with
# add_subdirectory, then reads its compile_commands.json:
#   - the superproject's own file is compiled with its own -Wall and with none of this project's
#     options (-Wextra, -Werror, _FILE_OFFSET_BITS, ...), and its warning is printed, not fatal;
#   - no file of this project is compiled with -Werror there, and each keeps -Wall -Wextra.
#   cmake -DZV_PROJECT_DIR=... -DZV_WORK_DIR=... -DZV_GENERATOR=... -DZV_CXX=...
#         [-DZV_TOOLCHAIN_FILE=...] -P CheckSuperproject.cmake
cmake_minimum_required(VERSION 3.25)

set(build ${ZV_WORK_DIR})
set(own_file ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
if(ZV_TOOLCHAIN_FILE)
    set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${ZV_TOOLCHAIN_FILE})
else()
    set(toolchain_args -DCMAKE_CXX_COMPILER=${ZV_CXX})
endif()

file(REMOVE_RECURSE ${build})
# No build type: unoptimised, the quickest build of this project's libraries.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${build}
        -G ${ZV_GENERATOR} -DZV_PROJECT_DIR=${ZV_PROJECT_DIR} ${toolchain_args}
    COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target superproject_app
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
message("${output}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the superproject does not build")
endif()
if(NOT output MATCHES "unusedInTheSuperproject")
    message(FATAL_ERROR "the superproject's own -Wall warning (an unused variable) was not printed")
endif()

set(failures "")
set(own_seen FALSE)
set(ours 0)
file(READ ${build}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    separate_arguments(args UNIX_COMMAND "${command}")
    set(errors ${args})
    list(FILTER errors INCLUDE REGEX "^-Werror")
    if(file STREQUAL own_file)
        set(own_seen TRUE)
        set(leaked ${args})
        list(FILTER leaked INCLUDE
            REGEX "^(-Werror.*|-Wextra|-D_FILE_OFFSET_BITS=.*|-fno-semantic-interposition)$")
        if(leaked)
            string(APPEND failures "\n  ${file}: this project's options leaked into it: ${leaked}")
        endif()
        if(NOT "-Wall" IN_LIST args)
            string(APPEND failures "\n  ${file}: compiled without its own -Wall")
        endif()
        continue()
    endif()
    math(EXPR ours "${ours} + 1")
    if(errors)
        string(APPEND failures "\n  ${file}: compiled with ${errors}")
    endif()
    if(NOT "-Wall" IN_LIST args OR NOT "-Wextra" IN_LIST args)
        string(APPEND failures "\n  ${file}: compiled without -Wall -Wextra")
    endif()
endforeach()
if(NOT own_seen OR ours EQUAL 0)
    string(APPEND failures "\n  compile_commands.json lacks the superproject's file or this project's")
endif()
if(failures)
    message(FATAL_ERROR "in a superproject:${failures}")
endif()
message("superproject: ${ours} files of this project compiled without -Werror; its own file with "
    "its own warnings only")
