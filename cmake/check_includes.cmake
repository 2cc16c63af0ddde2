# Fails when a source file includes a header of a layer it may not use.
#   cmake -DROOT=<source dir> [-DSTAMP=<file>] -P check_includes.cmake
#
# Each rule names a folder and what its files may include: folders (a header
# under one of them) or single headers. A file follows the rule of the deepest
# folder that holds it; an include outside that list is reported with its line.
cmake_minimum_required(VERSION 3.25)

set(lower "protocol async channels terminal rtc")
set(rules
    "protocol=protocol"
    "async=async"
    "channels=protocol async channels"
    "terminal=protocol async terminal"
    "rtc=protocol async rtc"
    # Application logic: core serves everything; the session folder ties the
    # others together and nothing below it includes it.
    "app=${lower} app"
    "app/core=${lower} app/core"
    "app/models=${lower} app/core app/models"
    "app/identity=${lower} app/core app/models app/identity"
    "app/signaling=${lower} app/core app/models app/identity app/signaling"
    "app/terminal=${lower} app/core app/terminal"
    "app/desktop=${lower} app/core app/identity app/desktop"
    "app/session=${lower} app/core app/models app/identity app/signaling app/terminal app/desktop app/session"
    # The screens stand on every service.
    "app/ui=${lower} app"
    "native=${lower} app native"
    "tools/phone=protocol async rtc tools/phone"
    "tools/relay=protocol async tools/relay app/core/log_line.h native/app_shell/quit_on_signal.h"
)

if(NOT ROOT)
    message(FATAL_ERROR "check_includes: pass -DROOT=<source dir>")
endif()

set(folders)
foreach(rule IN LISTS rules)
    string(REGEX MATCH "^[^=]+" folder "${rule}")
    string(REGEX REPLACE "^[^=]+=" "" allowed "${rule}")
    string(REPLACE " " ";" allowed "${allowed}")
    string(REPLACE "/" "_" key "${folder}")
    set(allowed_${key} ${allowed})
    list(APPEND folders ${folder})
endforeach()

set(violations 0)
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
        # The deepest rule that holds the file decides.
        set(owner "")
        foreach(candidate IN LISTS folders)
            string(LENGTH "${candidate}" length)
            string(LENGTH "${owner}" ownerLength)
            string(FIND "${source}" "${candidate}/" at)
            if(at EQUAL 0 AND length GREATER ownerLength)
                set(owner "${candidate}")
            endif()
        endforeach()
        if(NOT owner STREQUAL folder)
            continue()
        endif()
        string(REPLACE "/" "_" key "${owner}")
        file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
            if(NOT header MATCHES "/")
                continue() # beside the file itself
            endif()
            set(permitted FALSE)
            foreach(allowed IN LISTS allowed_${key})
                string(FIND "${header}" "${allowed}/" at)
                if(header STREQUAL allowed OR at EQUAL 0)
                    set(permitted TRUE)
                    break()
                endif()
            endforeach()
            if(NOT permitted)
                list(JOIN allowed_${key} ", " shown)
                message("${source}: includes \"${header}\", but ${owner}/ may include only: ${shown}")
                math(EXPR violations "${violations} + 1")
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations GREATER 0)
    message(FATAL_ERROR "check_includes: ${violations} include(s) cross the layer rules")
endif()
if(STAMP)
    file(TOUCH "${STAMP}")
endif()
