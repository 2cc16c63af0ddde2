# Precompiled headers. Most of this code's translation units include Qt,
# QCoro, nlohmann/json and much of the standard library, and parsing those
# headers took about five seconds of each one's compile (a test: 14 to 32 s).
# Each big library precompiles them once; the tests and benchmarks reuse the
# test support's and the services' precompiled header.
option(ZIB_PRECOMPILED_HEADERS "Precompile the headers most files include" ON)

set(ZIB_COMMON_HEADERS
    <QByteArray> <QObject> <QString> <QStringList> <QTimer>
    <nlohmann/json.hpp>
    <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
    <utility> <vector>)

if(ZIB_PRECOMPILED_HEADERS AND CCACHE_PROGRAM)
    # ccache caches compiles that use a precompiled header only when it may
    # ignore the header's time stamps and defines (the header's contents are
    # hashed all the same) and sees GCC's preprocessed output name it.
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CCACHE_PROGRAM})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-fpch-preprocess)
    endif()
endif()

# zib_precompile(<target> [extra headers...]): the target precompiles the
# common headers and these (<QCoro/QCoroTask> where the target uses QCoro).
function(zib_precompile target)
    if(ZIB_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} PRIVATE ${ZIB_COMMON_HEADERS} ${ARGN})
    endif()
endfunction()

# zib_reuse_precompiled(<target> <from>): the target includes the precompiled
# header of <from> (built with the same flags) instead of its own.
function(zib_reuse_precompiled target from)
    if(ZIB_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
endfunction()
