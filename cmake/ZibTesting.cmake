# zib_unit_tests: every executable a test labelled "unit" runs. The sanitizer
# tree builds this target alone (scripts/test), not the end-to-end, browser,
# benchmark and tool targets it never runs.
add_custom_target(zib_unit_tests)

# zib_unit_test_needs(<targets...>): a unit test registered by hand runs these.
function(zib_unit_test_needs)
    add_dependencies(zib_unit_tests ${ARGN})
endfunction()

# zib_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#
# One GoogleTest executable registered with CTest. Every test links the App
# library and the shared test support (a Qt application object and the
# coroutine runner); tests run with temporary HOME/XDG directories so they never
# touch the user's files.
function(zib_add_test)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE zib_test_support ${ARG_LIBS})
    zib_reuse_precompiled(${ARG_NAME} zib_test_support)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
    if("unit" IN_LIST ARG_LABELS)
        zib_unit_test_needs(${ARG_NAME})
    endif()
endfunction()

# zib_test_uses_relay(<target>): the test starts the real zib-relay through
# tests/support/relay_process.h, which finds it by ZIB_RELAY_BINARY.
function(zib_test_uses_relay target)
    add_dependencies(${target} zib-relay)
    target_compile_definitions(${target} PRIVATE ZIB_RELAY_BINARY="$<TARGET_FILE:zib-relay>")
endfunction()

# zib_test_uses_host(<target>): the test runs the real headless zib-host and
# zib-phone at the real relay through tests/support/host_process.h, which finds
# them by ZIB_HOST_BINARY and ZIB_PHONE_BINARY.
function(zib_test_uses_host target)
    zib_test_uses_relay(${target})
    add_dependencies(${target} zib-host zib-phone)
    target_compile_definitions(${target} PRIVATE ZIB_HOST_BINARY="$<TARGET_FILE:zib-host>"
                                                 ZIB_PHONE_BINARY="$<TARGET_FILE:zib-phone>")
endfunction()

# zib_test_uses_x_pattern_window(<target>): the test paints pictures on its X
# server with zib_x_pattern_window through
# tests/support/pattern_window_process.h, which finds it by
# ZIB_X_PATTERN_WINDOW_BINARY.
function(zib_test_uses_x_pattern_window target)
    add_dependencies(${target} zib_x_pattern_window)
    target_compile_definitions(${target} PRIVATE
        ZIB_X_PATTERN_WINDOW_BINARY="$<TARGET_FILE:zib_x_pattern_window>")
endfunction()

# zib_test_uses_x_input_recorder(<target>): the test records the input that
# reaches a window on its X server with zib_x_input_recorder through
# tests/support/input_recorder_process.h, which finds it by
# ZIB_X_INPUT_RECORDER_BINARY.
function(zib_test_uses_x_input_recorder target)
    add_dependencies(${target} zib_x_input_recorder)
    target_compile_definitions(${target} PRIVATE
        ZIB_X_INPUT_RECORDER_BINARY="$<TARGET_FILE:zib_x_input_recorder>")
endfunction()

# zib_test_uses_x_app_window(<target>): the test opens windows with chosen
# properties on its X server with zib_x_app_window through
# tests/support/app_window_process.h, which finds it by ZIB_X_APP_WINDOW_BINARY.
function(zib_test_uses_x_app_window target)
    add_dependencies(${target} zib_x_app_window)
    target_compile_definitions(${target} PRIVATE ZIB_X_APP_WINDOW_BINARY="$<TARGET_FILE:zib_x_app_window>")
endfunction()

# zib_add_netns_test(NAME <name> SOURCES <files...> [LIBS ...] [LABELS ...])
#
# A test that makes peer connections: it runs inside scripts/netns-run, a
# private network namespace with no way out, and is reported as skipped (exit
# 77) where such a namespace cannot be made.
function(zib_add_netns_test)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS integration)
    endif()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE zib_test_support ${ARG_LIBS})
    zib_reuse_precompiled(${ARG_NAME} zib_test_support)
    # A test's command cannot be changed once added, so the wrapper is part of
    # the add_test call itself.
    add_test(NAME ${ARG_NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run $<TARGET_FILE:${ARG_NAME}>)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 SKIP_RETURN_CODE 77)
    if("unit" IN_LIST ARG_LABELS)
        zib_unit_test_needs(${ARG_NAME})
    endif()
endfunction()

# zib_test_uses_gstreamer(<target>): a unit test that loads GStreamer's plugins.
# GLib's quark table replaces its first block (allocated while the library
# loads) once more names exist than it holds, and never frees the old one by
# design; under the sanitizers the test therefore records full allocation
# stacks so that tests/support/lsan_suppressions.txt can ignore exactly the
# allocations made during library initialisation.
function(zib_test_uses_gstreamer target)
    if(ZIB_SANITIZE)
        set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT
            "ASAN_OPTIONS=fast_unwind_on_malloc=0"
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.txt:print_suppressions=0")
    endif()
endfunction()
