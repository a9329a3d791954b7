# `cpack -G DEB` from a build directory makes a Debian package installing
# under /usr, its Depends worked out from the linked libraries.
set(CPACK_PACKAGE_NAME reaction-timer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "reaction-timer developers <dev@reaction-timer.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure how fast you answer a tone with a key press")
set(CPACK_PACKAGE_DESCRIPTION
    "A full-screen terminal program that sounds a tone after a random wait and shows how long you took to press a key, in hundredths of a second.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# PortAudio is opened at run time, out of shlibdeps' sight.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libportaudio2")
# Where PipeWire is the sound server the tone goes to it directly.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpipewire-0.3-0")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
