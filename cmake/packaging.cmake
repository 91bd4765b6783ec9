# cpack -G DEB: a Debian package "pellorin" with the program, its manual
# page and its bash completion, and the instrument emulator in a package of
# its own ("pellorin-emu"), so that a user who wants only the program gets
# only the program. Depends is worked out by dpkg-shlibdeps from the
# libraries the binary links (libasound2 and libsndfile1 when built with
# them).
set(CPACK_PACKAGE_NAME pellorin)
set(CPACK_PACKAGE_VENDOR "Pellorin")
set(CPACK_PACKAGE_CONTACT "Pellorin developers <pellorin@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL pellorin emulator)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PELLORIN_PACKAGE_NAME pellorin)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME pellorin-emu)
set(CPACK_STRIP_FILES ON)
# The first line is the summary, the others the long description.
set(CPACK_DEBIAN_PELLORIN_DESCRIPTION "send and receive MIDI System Exclusive dumps
Moves SysEx dumps between this computer and a MIDI instrument over ALSA raw
MIDI or a serial port, optionally under the Roland exclusive handshake or the
MIDI Sample Dump Standard, and converts Sample Dumps to WAV files and back.")
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION "MIDI instrument emulator for trying pellorin without hardware
Emulates an instrument (Roland sampler, Sample Dump sampler, recorder) on a
pseudo-terminal or an emulated ALSA card.")
include(CPack)
