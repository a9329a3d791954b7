# `cpack -G DEB` from a build directory makes a Debian package installing
# under /usr, its Depends worked out from the linked libraries. It passes
# lintian with no errors or warnings and no overrides.
set(CPACK_PACKAGE_NAME reaction-timer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The reaction-timer developers <dev@reaction-timer.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure how fast you answer a tone with a key press")
set(CPACK_PACKAGE_DESCRIPTION
    "A full-screen terminal program that sounds a tone after a random wait and
shows how long you took to press a key, in hundredths of a second.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# PortAudio is opened at run time, out of shlibdeps' sight.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libportaudio2")
# Where PipeWire or PulseAudio is the sound server the tone goes to it directly.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpipewire-0.3-0, libpulse0")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# The package's copyright file, in Debian's machine-readable format, made
# from LICENSE: its notice becomes the Copyright field and the permission
# text the Expat licence paragraph (continuation lines indented, blank lines
# written as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" notice "${license}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" permission_at)
string(SUBSTRING "${license}" ${permission_at} -1 permission)
string(STRIP "${permission}" permission)
string(REGEX REPLACE "\n\n" "\n.\n" permission "${permission}")
string(REGEX REPLACE "\n" "\n " permission "${permission}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: reaction-timer

Files: *
Copyright: ${holder}
License: Expat
 ${permission}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
