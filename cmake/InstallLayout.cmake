# Where an installation puts things, relative to its prefix. Programs find each
# other through these relative places, never through the build tree, so an
# installation works under any prefix (and from a DESTDIR staging tree).
#
#   bin/OrvaneAudio              a link to the application: the only command on the PATH
#   lib/ombrel/                  the platform's shared libraries, the daemons and their tools
#   lib/ombrel/plugins/          the audio server's plug-in folder (OrvaneAudioMic.driver)
#   lib/ombrel/apps/OrvaneAudio.app
#   share/applications, share/icons/hicolor, share/systemd/user, share/doc/ombrel
#
# The bundle sits four levels below the prefix, like build/bundle/apps in a
# build tree, so its fourth ancestor (the development-checkout test) is the
# prefix itself, never the folder above it.
set(ORVANE_INSTALL_LIBDIR lib/ombrel)
set(ORVANE_INSTALL_HELPERSDIR ${ORVANE_INSTALL_LIBDIR})
set(ORVANE_INSTALL_PLUGINSDIR ${ORVANE_INSTALL_LIBDIR}/plugins)
set(ORVANE_INSTALL_APPSDIR ${ORVANE_INSTALL_LIBDIR}/apps)
# The audio server's default plug-in folder, from its own directory.
file(RELATIVE_PATH ORVANE_PLUGINS_FROM_SERVER /${ORVANE_INSTALL_HELPERSDIR} /${ORVANE_INSTALL_PLUGINSDIR})
