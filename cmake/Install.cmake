# Installation as a Linux program (cmake --install BUILD --prefix PREFIX, and
# the Debian package of cmake/Package.cmake):
#
#   bin/kestralvinox, bin/kvrecover
#   libexec/kestralvinox/kestralvinox-grant-read   the read-access helper pkexec runs
#   share/kestralvinox/                            the resources the programs read
#   share/applications, share/icons/hicolor, share/metainfo,
#   share/polkit-1/actions, share/man/man1         the desktop's and man's files
#   share/doc/kestralvinox                         copyright and changelog
#
# The programs find share/kestralvinox/ from their own folder (../share/
# kestralvinox), as in a build folder they find the copy beside themselves,
# and the helper in ../libexec/kestralvinox; so the installed tree may be
# moved as a whole.
include(GNUInstallDirs)
if(NOT CMAKE_INSTALL_LIBEXECDIR STREQUAL "libexec" OR NOT CMAKE_INSTALL_BINDIR STREQUAL "bin"
   OR NOT CMAKE_INSTALL_DATADIR STREQUAL "share")
    message(WARNING "The programs look for their resources in ../share and for the read-access "
                    "helper in ../libexec from their own folder: another install layout leaves "
                    "them without one or the other")
endif()
set(KV_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kestralvinox)
set(KV_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/kestralvinox)
set(KV_DESKTOP_SOURCE ${PROJECT_SOURCE_DIR}/resources/desktop)
set(KV_DESKTOP_BUILD ${PROJECT_BINARY_DIR}/desktop)

install(TARGETS kvrecover kestralvinox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kestralvinox-grant-read RUNTIME DESTINATION ${KV_INSTALL_HELPERDIR})

# The sanitizer build's programs use the subsystems' shared libraries: they
# go beside the helper's folder, found through the program's run path.
if(KV_SHARED_LIBS)
    set(_todo kestralvinox)
    set(_kv_libraries)
    while(_todo)
        list(POP_FRONT _todo _lib)
        if(NOT TARGET ${_lib} OR _lib IN_LIST _kv_libraries)
            continue()
        endif()
        get_target_property(_imported ${_lib} IMPORTED)
        get_target_property(_type ${_lib} TYPE)
        if(_imported OR NOT _type MATCHES "LIBRARY")
            if(_lib STREQUAL "kestralvinox")
                get_target_property(_uses ${_lib} LINK_LIBRARIES)
                list(APPEND _todo ${_uses})
            endif()
            continue()
        endif()
        list(APPEND _kv_libraries ${_lib})
        get_target_property(_uses ${_lib} LINK_LIBRARIES)
        if(_uses)
            list(APPEND _todo ${_uses})
        endif()
    endwhile()
    install(TARGETS ${_kv_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestralvinox)
    set_target_properties(kestralvinox PROPERTIES
        INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/kestralvinox")
endif()

# The resources as the build assembles them (tools/CMakeLists.txt: the sealed
# default settings and a copy of resources/), with the demonstration image
# but not the script that made it.
install(DIRECTORY ${PROJECT_BINARY_DIR}/resources/ DESTINATION ${KV_INSTALL_DATADIR}
        PATTERN "make.sh" EXCLUDE PATTERN "MANIFEST" EXCLUDE)

# Menu entry, icon, AppStream description.
install(FILES ${KV_DESKTOP_SOURCE}/kestralvinox.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 16 22 24 32 48 64 128 256)
    install(FILES ${KV_DESKTOP_SOURCE}/icons/kestralvinox-${_size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
            RENAME kestralvinox.png)
endforeach()
install(FILES ${KV_DESKTOP_SOURCE}/icons/kestralvinox.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${KV_DESKTOP_SOURCE}/org.kestralvinox.kestralvinox.metainfo.xml.in
               ${KV_DESKTOP_BUILD}/org.kestralvinox.kestralvinox.metainfo.xml @ONLY)
install(FILES ${KV_DESKTOP_BUILD}/org.kestralvinox.kestralvinox.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Files that name installed paths are written when they are installed, with
# the prefix given then (cmake --install --prefix, or /usr in the package).
function(kv_install_configured template destination)
    get_filename_component(_name ${template} NAME_WLE)
    set(_staged ${KV_DESKTOP_BUILD}/installed/${_name})
    install(CODE "
        set(KV_FULL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${KV_INSTALL_DATADIR}\")
        set(KV_FULL_HELPER \"\${CMAKE_INSTALL_PREFIX}/${KV_INSTALL_HELPERDIR}/kestralvinox-grant-read\")
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        set(KV_VERSION_DATE \"${KV_VERSION_DATE}\")
        configure_file(\"${template}\" \"${_staged}\" @ONLY)
        if(\"${_name}\" MATCHES \"[.][0-9]$\")
            # Manual pages are installed compressed, as man reads them.
            execute_process(COMMAND gzip -9nc \"${_staged}\" OUTPUT_FILE \"${_staged}.gz\"
                            RESULT_VARIABLE _kv_gzip)
            if(NOT _kv_gzip EQUAL 0)
                message(FATAL_ERROR \"gzip ${_staged} failed\")
            endif()
            file(INSTALL \"${_staged}.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
        else()
            file(INSTALL \"${_staged}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
        endif()
    ")
endfunction()
kv_install_configured(${KV_DESKTOP_SOURCE}/org.kestralvinox.grant-read-access.policy.in
                      ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
kv_install_configured(${KV_DESKTOP_SOURCE}/kestralvinox.1.in ${CMAKE_INSTALL_MANDIR}/man1)

# kvrecover(1), made from kvrecover --help when kvrecover is built.
set(KV_KVRECOVER_MAN ${KV_DESKTOP_BUILD}/kvrecover.1)
add_custom_command(
    OUTPUT ${KV_KVRECOVER_MAN}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kvrecover> -DNAME=kvrecover
            "-DSUMMARY=recover files from a disk, a partition or a disk image without writing to it"
            -DVERSION=${PROJECT_VERSION} -DDATE=${KV_VERSION_DATE}
            "-DSEE_ALSO=kestralvinox(1),pkexec(1)" -DOUTPUT=${KV_KVRECOVER_MAN}
            -P ${PROJECT_SOURCE_DIR}/cmake/HelpToMan.cmake
    DEPENDS kvrecover ${PROJECT_SOURCE_DIR}/cmake/HelpToMan.cmake
    COMMENT "Making kvrecover(1) from kvrecover --help"
    VERBATIM)
add_custom_command(
    OUTPUT ${KV_KVRECOVER_MAN}.gz
    COMMAND gzip -9nc ${KV_KVRECOVER_MAN} > ${KV_KVRECOVER_MAN}.gz
    DEPENDS ${KV_KVRECOVER_MAN}
    COMMENT "Compressing kvrecover(1)")
add_custom_target(kv_manpages ALL DEPENDS ${KV_KVRECOVER_MAN} ${KV_KVRECOVER_MAN}.gz)
# Where the page is, for the test that compares it with --help.
set_target_properties(kv_manpages PROPERTIES KV_MAN_PAGE ${KV_KVRECOVER_MAN})
install(FILES ${KV_KVRECOVER_MAN}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What Debian asks of every package: the copyright and licences of what it
# holds, and the changelog, compressed.
set(KV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestralvinox)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${KV_DOC_DIR})
install(CODE "
    execute_process(COMMAND gzip -9nc \"${PROJECT_SOURCE_DIR}/cmake/debian/changelog\"
                    OUTPUT_FILE \"${KV_DESKTOP_BUILD}/changelog.gz\" RESULT_VARIABLE _kv_gzip)
    if(NOT _kv_gzip EQUAL 0)
        message(FATAL_ERROR \"gzip changelog failed\")
    endif()
    file(INSTALL \"${KV_DESKTOP_BUILD}/changelog.gz\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KV_DOC_DIR}\")
")
