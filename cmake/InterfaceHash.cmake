# The interface hash of the frozen definition under aidl/, and the check that the constant in
# src/IZvChipSrvTovra.cpp (kInterfaceHash) still matches it.
#
# Canonical form: the *.aidl files under aidl/, ordered by their paths relative to aidl/ (byte
# order, '/' separators); each contributes its relative path, a line feed, and then its content
# with every CR LF turned into LF. The interface hash is the SHA-1 of that concatenation in 40
# lowercase hex digits. Reproduce it by hand with:
#   cd aidl && find . -name '*.aidl' | sed 's|^\./||' | LC_ALL=C sort |
#     while read -r f; do printf '%s\n' "$f"; perl -pe 's/\r\n/\n/g' "$f"; done | sha1sum
#
# Included from a configure step: zv_check_interface_hash() fails the configure on a mismatch and
# re-runs when the definition or the source changes. Run as a script (the CTest test):
#   cmake -DZV_AIDL_DIR=<aidl dir> -DZV_HASH_SOURCE=<src/IZvChipSrvTovra.cpp> -P InterfaceHash.cmake

# Sets <out_var> to the interface hash of the definition under <aidl_dir>.
function(zv_interface_hash aidl_dir out_var)
    if(CMAKE_SCRIPT_MODE_FILE)
        file(GLOB_RECURSE files RELATIVE "${aidl_dir}" "${aidl_dir}/*.aidl")
    else()
        file(GLOB_RECURSE files RELATIVE "${aidl_dir}" CONFIGURE_DEPENDS "${aidl_dir}/*.aidl")
    endif()
    if(NOT files)
        message(FATAL_ERROR "No interface definition (*.aidl) under ${aidl_dir}")
    endif()
    list(SORT files COMPARE STRING)
    set(canonical "")
    foreach(file IN LISTS files)
        file(READ "${aidl_dir}/${file}" content)
        string(REPLACE "\r\n" "\n" content "${content}")
        string(APPEND canonical "${file}\n${content}")
        if(NOT CMAKE_SCRIPT_MODE_FILE)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${aidl_dir}/${file}")
        endif()
    endforeach()
    string(SHA1 hash "${canonical}")
    set(${out_var} "${hash}" PARENT_SCOPE)
endfunction()

# Sets <out_var> to the hash recorded in <source> as kInterfaceHash[] = "<hash>".
function(zv_recorded_interface_hash source out_var)
    file(STRINGS "${source}" lines REGEX "kInterfaceHash\\[\\] = \"")
    if(NOT lines MATCHES "kInterfaceHash\\[\\] = \"([^\"]*)\"")
        message(FATAL_ERROR "${source} records no interface hash (kInterfaceHash[] = \"<hex>\")")
    endif()
    set(recorded "${CMAKE_MATCH_1}")
    if(NOT recorded MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR
            "${source} records the interface hash \"${recorded}\", which is not lowercase hex")
    endif()
    string(LENGTH "${recorded}" length)
    if(NOT length EQUAL 40)
        message(FATAL_ERROR
            "${source} records the interface hash \"${recorded}\", which is not 40 hex digits")
    endif()
    if(NOT CMAKE_SCRIPT_MODE_FILE)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    endif()
    set(${out_var} "${recorded}" PARENT_SCOPE)
endfunction()

# Fails unless the definition under <aidl_dir> hashes to the constant recorded in <source>.
function(zv_check_interface_hash aidl_dir source)
    zv_interface_hash("${aidl_dir}" computed)
    zv_recorded_interface_hash("${source}" recorded)
    if(NOT computed STREQUAL recorded)
        message(FATAL_ERROR
            "Interface hash mismatch: the definition under ${aidl_dir} hashes to ${computed}, "
            "but ${source} records ${recorded}. Version 2 of the interface is frozen: undo the "
            "change to the definition, or define a new interface version with its own hash.")
    endif()
    message(STATUS "Interface hash ${computed} matches the definition under ${aidl_dir}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT ZV_AIDL_DIR OR NOT ZV_HASH_SOURCE)
        message(FATAL_ERROR "Usage: cmake -DZV_AIDL_DIR=<dir> -DZV_HASH_SOURCE=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    zv_check_interface_hash("${ZV_AIDL_DIR}" "${ZV_HASH_SOURCE}")
endif()
