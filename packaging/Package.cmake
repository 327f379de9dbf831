# The Debian package: `cpack -G DEB` in the build tree (or `cmake --build
# <tree> --target package`) makes ombrel_<version>_<arch>.deb, installed under
# /usr. Library dependencies come from the programs themselves
# (dpkg-shlibdeps); the rest are what they run or talk to.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrel)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "Ombrel")
set(CPACK_PACKAGE_CONTACT "Ombrel developers <developers@orvaneworks.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop voice application with a virtual microphone")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ombrel's window, its local hub and audio engine, a virtual microphone
 published on the user's PipeWire, and user services for audio and for the
 clipboard and keys of the user's display.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries in lib/ombrel, found by dpkg-shlibdeps in the build tree.
set(shlibdeps_dirs)
foreach(lib OrvaneCoreFoundation OrvaneDispatch OrvaneCoreAudio OrvaneDesktopServices)
  if(TARGET ${lib})
    get_target_property(dir ${lib} BINARY_DIR)
    list(APPEND shlibdeps_dirs ${dir})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${shlibdeps_dirs})
# The hub's runtime, the audio graph the server joins and the session bus the
# media pause and the shell use, the fonts of the Chinese page, and the
# desktop's icon and entry caches.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "nodejs, pipewire, wireplumber, dbus-user-session, fonts-wqy-microhei | fonts-noto-cjk")
# The dark theme a dark desktop names in its settings (Adwaita-dark) comes
# from gnome-themes-extra.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme, desktop-file-utils, gnome-themes-extra")
# The autostart entry under /etc is the package's one configuration file.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
