# The version the programs print with --version: the project's version and
# the commit the sources were built from, as git describes it when the build
# is configured ("-dirty" when the checkout had changes). A source tree that
# is not a git checkout (a release tarball) gives the version alone; so does
# one that lies inside another project's checkout, whose commits are not its
# own.
set(KV_VERSION_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=10
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _kv_describe OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _kv_describe_rc)
    if(_kv_describe_rc EQUAL 0 AND _kv_describe MATCHES "^[0-9A-Za-z._+-]+$")
        set(KV_VERSION_COMMIT ${_kv_describe})
    endif()
endif()
# The date the manual pages and the AppStream release carry: the commit's,
# else today's (SOURCE_DATE_EPOCH when it is set).
set(KV_VERSION_DATE "")
if(KV_VERSION_COMMIT)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _kv_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_kv_date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
        set(KV_VERSION_DATE ${_kv_date})
    endif()
endif()
if(NOT KV_VERSION_DATE)
    string(TIMESTAMP KV_VERSION_DATE "%Y-%m-%d" UTC)
endif()
if(KV_VERSION_COMMIT)
    set(KV_VERSION_TEXT "${PROJECT_VERSION} (commit ${KV_VERSION_COMMIT})")
else()
    set(KV_VERSION_TEXT "${PROJECT_VERSION}")
endif()
message(STATUS "KESTRALVINOX ${KV_VERSION_TEXT}")

# The header the programs' entry points include (and nothing else, so a new
# commit recompiles only them).
set(KV_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvversion.h.in ${KV_GENERATED_DIR}/kvversion.h @ONLY)
