# The Debian package (scripts/package.sh: cpack -G DEB in the Release build):
# kestralvinox_VERSION_ARCH.deb with what cmake/Install.cmake installs under
# /usr. Its dependencies are the packages of the shared libraries the
# programs load (dpkg-shlibdeps finds them: Qt 6, libmagic, OpenSSL, zlib,
# libzstd, libjpeg, libudev, {fmt}, ...) and what they start or load by
# name: Qt's platform plugins (the window cannot open without one) and pkexec
# for the read access.
set(CPACK_PACKAGE_NAME kestralvinox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KESTRALVINOX")
set(CPACK_PACKAGE_CONTACT "KESTRALVINOX maintainers <maintainers@users.noreply.c-seed-53543366.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recover deleted and lost files from disks and disk images")
# Lines of the long description stay within 80 characters (Debian policy).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "KESTRALVINOX recovers files lost through deletion, formatting, a lost or
damaged volume or a broken RAID set, from disks, partitions, memory cards and
disk images, without ever writing to them. It reads FAT, exFAT, NTFS, HFS+,
ext2/3 and ISO 9660 volumes with its own readers, finds files by their content
and lost partitions, and copies the chosen files to another place. Disk tools
(imaging with MD5, copy, wipe, SMART, diagnostics, a sector viewer) come with
it.
.
The package holds the desktop program kestralvinox and the command-line
program kvrecover.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, udisks2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg, mplayer, x11vnc, tigervnc-viewer, gnome-disk-utility")
set(CPACK_STRIP_FILES ON)
# A removed package stays known to dpkg until it is purged.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what the install rules name; the package's own folders under /usr
# are owned by base-files and other packages.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
