# The headers of the standard library and of {fmt} that most sources use,
# parsed once per target with KV_PRECOMPILED_HEADERS (scripts/test.sh): in the
# unoptimised sanitizer build, parsing them was about half of each source's
# compile time.
set(KV_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <thread> <unordered_map> <vector> <fmt/format.h>)
# ... and of Qt, for the libraries and tests of the windows.
set(KV_PCH_QT_HEADERS <QApplication> <QWidget>)
# The project's and the tests' own headers that most test programs include
# (with the standard and Qt headers behind them), parsed once in the test
# programs' precompiled headers: outside them they were a third of each test
# program's compile.
set(KV_TEST_PCH_HEADERS
    <foundation/common.h> <disks/disks.h> <disks/imagedisk.h> <engine/params.h>
    <engine/volumes.h> <engine/recovery.h> <support/files.h> <support/tempdir.h>
    <support/fixtures.h> <support/logcapture.h> <support/md5.h> <support/items.h>
    <engine/extents.h>)

# Links with LLVM's lld where it is installed: the sanitizer build links
# ~280 programs and libraries, and the system's default linker took three to
# four times as long for each (a Qt-linked test program: 4.2 CPU-seconds
# against 1.1).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KV_HAVE_LLD)
if(KV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
    # One thread per link: the links run beside other build steps, and lld's
    # threads spent more CPU waking one another than they saved (a test
    # program: ~0.6 CPU-seconds against ~0.5).
    add_link_options(LINKER:--threads=1)
    # clang's links run lld directly with the command the driver would give
    # it (cmake/kvlink.sh): starting the driver cost as much as the link.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_HOST_UNIX)
        list(APPEND CMAKE_CXX_LINKER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/kvlink.sh
            ${PROJECT_BINARY_DIR}/kvlink)
    endif()
endif()

# Gives a Qt library (kv_add_library(... QT)) the precompiled header with
# Qt's headers, or with REUSE_FROM the one another Qt library of the same
# compile definitions made (a header precompiled with other definitions is
# refused by the compiler).
function(kv_precompile_qt target)
    cmake_parse_arguments(PQ "" "REUSE_FROM" "" ${ARGN})
    if(NOT KV_PRECOMPILED_HEADERS)
        return()
    endif()
    if(PQ_REUSE_FROM)
        target_precompile_headers(${target} REUSE_FROM ${PQ_REUSE_FROM})
    else()
        target_precompile_headers(${target} PRIVATE ${KV_PCH_HEADERS} ${KV_PCH_QT_HEADERS})
    endif()
endfunction()

# One library per subsystem: every .cpp in the folder belongs to it, so
# adding a module never needs a build-file edit. Static, or shared with
# KV_SHARED_LIBS (the sanitizer build: see the top CMakeLists.txt). With
# KV_UNITY_BUILD its sources are compiled KV_UNITY_BATCH_SIZE at a time, one
# compile per batch: the headers every source of a subsystem includes are
# then parsed once per batch, not once per source. (Names internal to a
# source file must therefore differ from those of its folder's other files.)
# The libraries without Qt (QT: the library calls kv_precompile_qt itself)
# share one precompiled header, made by the first of them (kv_foundation):
# their compile definitions are the same, as no library defines the
# <target>_EXPORTS macro of a shared library (nothing uses it, and it would
# differ from library to library).
function(kv_add_library name dir)
    cmake_parse_arguments(KL "QT" "" "" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_library(${name} ${KV_LIBRARY_TYPE} ${_srcs})
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "" UNITY_BUILD ${KV_UNITY_BUILD}
        UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH_SIZE})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    if(NOT KL_QT)
        target_compile_options(${name} PRIVATE ${KV_FUZZ_COVERAGE})
    endif()
    if(NOT KV_PRECOMPILED_HEADERS OR KL_QT)
        return()
    endif()
    get_property(_pch GLOBAL PROPERTY KV_LIBRARY_PCH_TARGET)
    if(_pch)
        target_precompile_headers(${name} REUSE_FROM ${_pch})
    else()
        target_precompile_headers(${name} PRIVATE ${KV_PCH_HEADERS})
        set_property(GLOBAL PROPERTY KV_LIBRARY_PCH_TARGET ${name})
    endif()
endfunction()

# Makes the object library ${name} (once) whose precompiled header the test
# programs take: GoogleTest's, the common and the tests' headers, then the
# HEADERS given, with the compile definitions of the LIBS.
function(kv_test_pch name)
    cmake_parse_arguments(TP "" "" "LIBS;HEADERS" ${ARGN})
    if(TARGET ${name})
        return()
    endif()
    set(_source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    file(CONFIGURE OUTPUT ${_source} CONTENT "// the tests' precompiled header\n")
    add_library(${name} OBJECT ${_source})
    target_link_libraries(${name} PUBLIC ${TP_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> ${KV_PCH_HEADERS}
        ${KV_TEST_PCH_HEADERS} ${TP_HEADERS})
endfunction()

# Every tests/<subsystem>/test_*.cpp becomes its own test program so a failing
# module is easy to spot and quick to rebuild. Each test of a program is a test of
# its own for ctest (ctest -R picks single tests), unless KV_TEST_PROGRAMS_WHOLE
# is on: then ctest runs each program once with all its tests, which saves a
# process start per test (a sanitized, Qt-linked program takes up to a second
# of CPU to start and to check for leaks at its end). The folder's support_*.cpp
# (with QT: the main that makes the QApplication) are compiled once into an
# object library <folder>_support that each program of the folder links. With
# QT the programs link Qt Test and run under Qt's offscreen platform, so no
# display is needed; the folder must have found Qt6 Test itself. Every program
# links kv_test_support (tests/support: include path, fixture folder and the
# shared helpers).
#
# With KV_TEST_BATCHES (CI's build) the folder's sources make one program,
# <folder>_tests, compiled KV_TEST_BATCH_SIZE sources at a time: the code of
# the templates and inline functions they share (GoogleTest's, the standard
# library's) is then compiled once per batch, not once per source, and one
# program is linked and started where there were dozens. The sources then
# share a compile, so the names internal to one must differ from those of
# the others of its batch, or stand in a namespace of the source's own (the
# source's name, around its anonymous namespace and its tests); a source
# named after APART is compiled on its own (in the folder's program still).
# The tests of one program share a process, so a source keeps a program of
# its own when named after ALONE
# (its tests see what another source's tests leave in the process, such as
# the language loaded; it names a test suite another source gives another
# fixture; or a class of the tests' namespace is defined otherwise in its
# headers than in another source's) or COMMON_PCH, or when it sets the
# sanitizer's options for its program (__asan_default_options). With
# ISOLATED (the windows' folders, whose tests leave the language and the
# settings they load in the process) the folder's sources still make one
# program compiled in batches, but ctest runs it once per source, as
# <folder>_test_<name>, with only that source's tests (KV_TEST_SOURCE, read
# by the folder's main: support/sourcefilter.h), so each source's tests have
# a process of their own as with a program per source. The
# programs of one source are still defined (not built by default: `--target
# <folder>_test_<name>` builds one), and
# what the folder's CMakeLists.txt gives them (compile definitions, link
# libraries, sources, dependencies) the batch program gets too.
function(kv_add_tests dir)
    cmake_parse_arguments(KT "QT;ISOLATED" "" "LIBS;PCH;COMMON_PCH;ALONE;APART" ${ARGN})
    file(GLOB _tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
    file(GLOB _support CONFIGURE_DEPENDS ${dir}/support_*.cpp)
    set(_env "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
    # The fixtures are unpacked once into the build (support/files.h:
    # UnpackXz), and copied from there for each test.
    list(APPEND _env "KV_FIXTURE_CACHE=${CMAKE_BINARY_DIR}/fixtures")
    if(KT_QT)
        set(_main Qt6::Test)
        set(_env "QT_QPA_PLATFORM=offscreen;${_env}")
    else()
        set(_main GTest::gtest_main)
    endif()
    get_filename_component(_d ${dir} NAME)
    set(_common ${KT_LIBS} ${_main} GTest::gtest GTest::gmock kv_test_support)
    # The precompiled header of the programs, made by a target of its own
    # with the programs' flags: one for the folders without Qt (their compile
    # definitions are the same: those of kv_test_support and GoogleTest), one
    # per Qt folder (Qt Test defines the folder's paths), and one per folder
    # that gives headers of its own after PCH (those most of its programs
    # include), which adds them. The programs named after COMMON_PCH take the
    # one of the folders without Qt: their own helpers clash with the
    # folder's headers.
    #
    # In batches a folder's header of its own serves only its few batch
    # compiles, and making it cost about what it saved (measured on the
    # sanitizer build: 4-7 CPU-seconds a folder, with 1-3 batches); there the
    # folders without Qt take the common one, and a Qt folder that gives no
    # headers of its own (one batch, its Qt headers parsed once either way)
    # takes none.
    set(_folder_pch ON)
    if(KV_TEST_BATCHES AND (NOT KT_QT OR NOT KT_PCH))
        set(_folder_pch OFF)
    endif()
    if(KV_PRECOMPILED_HEADERS AND KT_QT AND NOT _folder_pch)
        set(_pch "")
    elseif(KV_PRECOMPILED_HEADERS)
        set(_pch_libs GTest::gtest_main GTest::gtest GTest::gmock kv_test_support)
        if(KT_QT)
            set(_pch ${_d}_pch)
            set(_pch_libs ${_common})
            set(_pch_headers ${KV_PCH_QT_HEADERS} <QTest> ${KT_PCH})
        elseif(KT_PCH AND _folder_pch)
            set(_pch ${_d}_pch)
            set(_pch_headers ${KT_PCH})
        else()
            set(_pch kv_tests_pch)
            set(_pch_headers "")
        endif()
        kv_test_pch(${_pch} LIBS ${_pch_libs} HEADERS ${_pch_headers})
        if(KT_COMMON_PCH)
            kv_test_pch(kv_tests_pch LIBS GTest::gtest_main GTest::gtest GTest::gmock
                kv_test_support)
        endif()
    endif()
    if(_support)
        add_library(${_d}_support OBJECT ${_support})
        target_link_libraries(${_d}_support PUBLIC ${_common})
        set(_common ${_d}_support)
    endif()
    # tests_<folder> builds every program of the folder, so that
    # `ctest -R <folder>_` after `--target tests_<folder>` finds them all.
    add_custom_target(tests_${_d})
    set(_batch ${_d}_tests)
    set(_batched "")
    set(_members "")
    foreach(_t ${_tests})
        get_filename_component(_n ${_t} NAME_WE)
        set(_target ${_d}_${_n})
        set(_alone ON)
        if(KV_TEST_BATCHES AND NOT _n IN_LIST KT_ALONE
                AND NOT _n IN_LIST KT_COMMON_PCH)
            file(STRINGS ${_t} _own_options REGEX "__asan_default_options")
            if(NOT _own_options)
                set(_alone OFF)
            endif()
        endif()
        if(_alone)
            add_executable(${_target} ${_t})
            add_dependencies(tests_${_d} ${_target})
            kv_test_program(${_target} "${_env}")
        else()
            add_executable(${_target} EXCLUDE_FROM_ALL ${_t})
            list(APPEND _batched ${_t})
            list(APPEND _members ${_target})
            if(_n IN_LIST KT_APART)
                set_source_files_properties(${_t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endif()
        target_link_libraries(${_target} PRIVATE ${_common})
        if(KV_PRECOMPILED_HEADERS AND _n IN_LIST KT_COMMON_PCH)
            target_precompile_headers(${_target} REUSE_FROM kv_tests_pch)
        elseif(KV_PRECOMPILED_HEADERS AND _pch)
            target_precompile_headers(${_target} REUSE_FROM ${_pch})
        endif()
        kv_test_warnings(${_target})
    endforeach()
    if(NOT _batched)
        return()
    endif()
    add_executable(${_batch} ${_batched})
    add_dependencies(tests_${_d} ${_batch})
    set_target_properties(${_batch} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${KV_TEST_BATCH_SIZE} KV_BATCH_MEMBERS "${_members}")
    target_link_libraries(${_batch} PRIVATE ${_common})
    if(KV_PRECOMPILED_HEADERS AND _pch)
        target_precompile_headers(${_batch} REUSE_FROM ${_pch})
    endif()
    kv_test_warnings(${_batch})
    if(KT_ISOLATED AND KV_TEST_PROGRAMS_WHOLE)
        foreach(_t ${_batched})
            get_filename_component(_n ${_t} NAME_WE)
            get_filename_component(_f ${_t} NAME)
            kv_test_program(${_batch} "${_env};KV_TEST_SOURCE=${_f}" NAME ${_d}_${_n})
        endforeach()
    else()
        kv_test_program(${_batch} "${_env}")
    endif()
    # What the folder's CMakeLists.txt adds to the members after this call.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kv_merge_test_batch [[${_batch}]])")
endfunction()

# GCC 12's optimiser reports writes past the end inside libstdc++'s vector
# code when the tests build byte arrays with insert() of brace lists (false
# positives fixed in GCC 13). Only the test programs, only GCC 12: the
# sanitizer build still checks every real access.
function(kv_test_warnings target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE
            -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
    endif()
endfunction()

# The program's ctest entries (see kv_add_tests), with the environment env.
# A whole program runs under cmake/kvtesttime.sh, which notes its wall and
# CPU time in Testing/times/ (scripts/test.sh names the slowest), as the
# ctest entry NAME (the target's name if not given).
function(kv_test_program target env)
    cmake_parse_arguments(TPR "" "NAME" "" ${ARGN})
    if(NOT TPR_NAME)
        set(TPR_NAME ${target})
    endif()
    if(KV_TEST_PROGRAMS_WHOLE)
        add_test(NAME ${TPR_NAME} COMMAND ${PROJECT_SOURCE_DIR}/cmake/kvtesttime.sh
            ${CMAKE_BINARY_DIR}/Testing/times ${TPR_NAME} $<TARGET_FILE:${target}>)
        set_tests_properties(${TPR_NAME} PROPERTIES ENVIRONMENT "${env}")
    else()
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${env}")
    endif()
endfunction()

# Gives the batch program of KV_TEST_BATCHES what its folder gave its
# members' own programs. A macro defined with two values fails: the sources
# that need them cannot share a program.
function(kv_merge_test_batch batch)
    get_target_property(_members ${batch} KV_BATCH_MEMBERS)
    get_target_property(_batch_sources ${batch} SOURCES)
    set(_defined "")
    foreach(_m ${_members})
        get_target_property(_defs ${_m} COMPILE_DEFINITIONS)
        if(NOT _defs)
            set(_defs "")
        endif()
        foreach(_def ${_defs})
            string(REGEX REPLACE "=.*" "" _name "${_def}")
            if(_name IN_LIST _defined)
                list(FIND _defined ${_name} _i)
                math(EXPR _i "${_i} + 1")
                list(GET _defined ${_i} _value)
                if(NOT _value STREQUAL _def)
                    message(FATAL_ERROR "${batch}: ${_name} is defined as ${_value} and as ${_def}")
                endif()
            else()
                list(APPEND _defined ${_name} ${_def})
                target_compile_definitions(${batch} PRIVATE ${_def})
            endif()
        endforeach()
        foreach(_property LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_OPTIONS
                MANUALLY_ADDED_DEPENDENCIES SOURCES)
            get_target_property(_own ${_m} ${_property})
            get_target_property(_have ${batch} ${_property})
            if(NOT _own)
                continue()
            endif()
            foreach(_item ${_own})
                if(_item IN_LIST _have OR _item IN_LIST _batch_sources)
                    continue()
                endif()
                list(APPEND _have ${_item})
                if(_property STREQUAL "LINK_LIBRARIES")
                    target_link_libraries(${batch} PRIVATE ${_item})
                elseif(_property STREQUAL "INCLUDE_DIRECTORIES")
                    target_include_directories(${batch} PRIVATE ${_item})
                elseif(_property STREQUAL "COMPILE_OPTIONS")
                    target_compile_options(${batch} PRIVATE ${_item})
                elseif(_property STREQUAL "LINK_OPTIONS")
                    target_link_options(${batch} PRIVATE ${_item})
                elseif(_property STREQUAL "MANUALLY_ADDED_DEPENDENCIES")
                    add_dependencies(${batch} ${_item})
                else()
                    # A source of the tool under test, compiled on its own.
                    set_source_files_properties(${_item} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
                    target_sources(${batch} PRIVATE ${_item})
                endif()
            endforeach()
        endforeach()
    endforeach()
endfunction()

# Turns AUTOMOC on for a Qt library, with moc run through cmake/kvmoc.sh.in,
# which leaves out the compiler's implicit include folders that AUTOMOC
# passes it: the code moc writes is the same, and it takes less than half
# the time (the dialogs: 8 CPU-seconds against 20). Qt6::moc is the
# directory's own imported target, so each directory that found Qt points
# its own at the wrapper.
function(kv_automoc target)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
    if(NOT CMAKE_HOST_UNIX OR NOT TARGET Qt6::moc)
        return()
    endif()
    get_target_property(_configs Qt6::moc IMPORTED_CONFIGURATIONS)
    get_target_property(_real Qt6::moc LOCATION)
    if(NOT _real OR _real MATCHES "/kvmoc$")
        return()
    endif()
    set(_dropped "")
    foreach(_dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
        if(_dropped)
            string(APPEND _dropped "|")
        endif()
        string(APPEND _dropped "\"-I${_dir}\"")
    endforeach()
    if(NOT _dropped)
        return()
    endif()
    set(KV_MOC_DROPPED "${_dropped}")
    set(KV_MOC_REAL "${_real}")
    set(_wrapper ${CMAKE_BINARY_DIR}/kvmoc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/kvmoc.sh.in ${_wrapper} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    set_target_properties(Qt6::moc PROPERTIES IMPORTED_LOCATION ${_wrapper})
    foreach(_config ${_configs})
        set_target_properties(Qt6::moc PROPERTIES IMPORTED_LOCATION_${_config} ${_wrapper})
    endforeach()
endfunction()

# Links the objects of the given libraries of ours, and of every library of
# ours they use, into the program, with the other libraries they link, as a
# position-dependent program: its addresses are fixed when it is linked, so
# the loader has nothing of ours to relocate when it starts. Linked with the
# shared libraries of the sanitizer build instead, each start relocated a
# million addresses (half of them the fuzzer's coverage tables) and took
# about 0.6 CPU-seconds; the tests start kvrecover a few hundred times (and
# the fuzz targets whose seeds load longest use it too, see fuzz/).
function(kv_link_library_objects target)
    set(_todo ${ARGN})
    set(_ours)
    set(_others)
    while(_todo)
        list(POP_FRONT _todo _lib)
        if(_lib IN_LIST _ours OR _lib IN_LIST _others)
            continue()
        endif()
        if(TARGET ${_lib})
            get_target_property(_imported ${_lib} IMPORTED)
        else()
            set(_imported ON)
        endif()
        if(_imported)
            list(APPEND _others ${_lib})
        else()
            list(APPEND _ours ${_lib})
            get_target_property(_uses ${_lib} LINK_LIBRARIES)
            if(_uses)
                list(APPEND _todo ${_uses})
            endif()
        endif()
    endwhile()
    foreach(_lib ${_ours})
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:${_lib}>)
        target_include_directories(${target} PRIVATE
            $<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${target} PRIVATE
            $<TARGET_PROPERTY:${_lib},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
    target_link_libraries(${target} PRIVATE ${_others})
    target_link_options(${target} PRIVATE -no-pie)
endfunction()
