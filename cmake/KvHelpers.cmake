# One library per subsystem: every .cpp in the folder belongs to it, so
# adding a module never needs a build-file edit. Static, or shared with
# KV_SHARED_LIBS (the sanitizer build: see the top CMakeLists.txt).
function(kv_add_library name dir)
    file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_library(${name} ${KV_LIBRARY_TYPE} ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Every tests/<subsystem>/test_*.cpp becomes its own test program so a failing
# module is easy to spot and quick to rebuild. The folder's support_*.cpp
# (with QT: the main that makes the QApplication) are compiled once into an
# object library <folder>_support that each program of the folder links. With
# QT the programs link Qt Test and run under Qt's offscreen platform, so no
# display is needed; the folder must have found Qt6 Test itself. Every program
# links kv_test_support (tests/support: include path, fixture folder and the
# shared helpers).
function(kv_add_tests dir)
    cmake_parse_arguments(KT "QT" "" "LIBS" ${ARGN})
    file(GLOB _tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
    file(GLOB _support CONFIGURE_DEPENDS ${dir}/support_*.cpp)
    set(_env "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
    if(KT_QT)
        set(_main Qt6::Test)
        set(_env "QT_QPA_PLATFORM=offscreen;${_env}")
    else()
        set(_main GTest::gtest_main)
    endif()
    get_filename_component(_d ${dir} NAME)
    set(_common ${KT_LIBS} ${_main} GTest::gtest GTest::gmock kv_test_support)
    if(_support)
        add_library(${_d}_support OBJECT ${_support})
        target_link_libraries(${_d}_support PUBLIC ${_common})
        set(_common ${_d}_support)
    endif()
    foreach(_t ${_tests})
        get_filename_component(_n ${_t} NAME_WE)
        set(_target ${_d}_${_n})
        add_executable(${_target} ${_t})
        target_link_libraries(${_target} PRIVATE ${_common})
        # GCC 12's optimiser reports writes past the end inside libstdc++'s
        # vector code when the tests build byte arrays with insert() of brace
        # lists (false positives fixed in GCC 13). Only the test programs,
        # only GCC 12: the sanitizer build still checks every real access.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
            target_compile_options(${_target} PRIVATE
                -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
        endif()
        gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60
            PROPERTIES ENVIRONMENT "${_env}")
    endforeach()
endfunction()
