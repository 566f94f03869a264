# Checks what only the terminal maker can supply (the verification keys, the downloader builds,
# the relay loader) at configure time, and gives their bytes to embed. A change to any of them
# configures again.
include("${CMAKE_CURRENT_LIST_DIR}/LoaderImages.cmake")

# verify-keys.txt: each of A-F and BOOT once, as a name and 16 hex digits; blank lines and "#"
# comments besides. A file that breaks this stops the build here rather than producing a tool
# that no terminal accepts.
function(dorvanes_check_verify_keys path)
    string(REPEAT "[0-9A-Fa-f]" 16 hex_key)
    file(STRINGS "${path}" key_lines)
    set(keys_seen "")
    foreach(line IN LISTS key_lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        if(NOT line MATCHES "^(A|B|C|D|E|F|BOOT)[ \t]+${hex_key}$")
            message(FATAL_ERROR "${path}: bad line '${line}'")
        endif()
        if(CMAKE_MATCH_1 IN_LIST keys_seen)
            message(FATAL_ERROR "${path}: key ${CMAKE_MATCH_1} given twice")
        endif()
        list(APPEND keys_seen ${CMAKE_MATCH_1})
    endforeach()
    foreach(key A B C D E F BOOT)
        if(NOT key IN_LIST keys_seen)
            message(FATAL_ERROR "${path}: key ${key} missing")
        endif()
    endforeach()
endfunction()

# usb-ids.txt: at least one line VID:PID, four hex digits each; blank lines and "#" comments
# besides. Without one the tool could never find a terminal on USB.
function(dorvanes_check_usb_ids path)
    file(STRINGS "${path}" id_lines)
    set(ids 0)
    foreach(line IN LISTS id_lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        if(NOT line MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
            message(FATAL_ERROR "${path}: bad line '${line}' (expected VID:PID in hex)")
        endif()
        math(EXPR ids "${ids} + 1")
    endforeach()
    if(ids EQUAL 0)
        message(FATAL_ERROR "${path}: no VID:PID line")
    endif()
endfunction()

# Checks every file of the provisioning folder `dir` and sets, in the caller's scope, the bytes
# the embedded sources take: DORVANES_VERIFY_KEYS_BYTES, DORVANES_DLPGM_A_BYTES ..._C_BYTES,
# DORVANES_RELAY_LOADER_BYTES and DORVANES_USB_IDS_BYTES.
function(dorvanes_provisioning dir)
    set(keys "${dir}/verify-keys.txt")
    if(NOT EXISTS "${keys}")
        message(FATAL_ERROR "No verify-keys.txt in DORVANES_PROVISIONING_DIR (${dir})")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keys}")
    dorvanes_check_verify_keys("${keys}")
    # Embedded as bytes, so no character in the file can end a string literal early.
    dorvanes_file_bytes("${keys}" bytes)
    set(DORVANES_VERIFY_KEYS_BYTES "${bytes}" PARENT_SCOPE)

    # The downloader builds and the relay loader the boot ROM paths send, checked and embedded
    # the same way.
    foreach(build a b c)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}/dlpgm-${build}.s19")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}/relay-loader.txt")
    dorvanes_check_dlpgm("${dir}/dlpgm-a.s19" 777 12428)
    dorvanes_check_dlpgm("${dir}/dlpgm-b.s19" 772 12350)
    dorvanes_check_dlpgm("${dir}/dlpgm-c.s19" 517 8260)
    dorvanes_check_relay_loader("${dir}/relay-loader.txt")
    foreach(build A B C)
        string(TOLOWER "${build}" name)
        dorvanes_file_bytes("${dir}/dlpgm-${name}.s19" bytes)
        set(DORVANES_DLPGM_${build}_BYTES "${bytes}" PARENT_SCOPE)
    endforeach()
    dorvanes_file_bytes("${dir}/relay-loader.txt" bytes)
    set(DORVANES_RELAY_LOADER_BYTES "${bytes}" PARENT_SCOPE)

    set(usb_ids "${dir}/usb-ids.txt")
    if(NOT EXISTS "${usb_ids}")
        message(FATAL_ERROR "No usb-ids.txt in DORVANES_PROVISIONING_DIR (${dir})")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${usb_ids}")
    dorvanes_check_usb_ids("${usb_ids}")
    dorvanes_file_bytes("${usb_ids}" bytes)
    set(DORVANES_USB_IDS_BYTES "${bytes}" PARENT_SCOPE)
endfunction()
