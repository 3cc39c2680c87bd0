# The man page, the install layout and the two Debian packages built by scripts/package.sh:
#   tovfs2        /usr/bin/tovfs2, tovfs2(1), the docs and examples in /usr/share/doc/tovfs2
#   tov-emulator  /usr/bin/tov-emulator
# Their dependencies are the Debian packages of the libraries the binaries link
# (dpkg-shlibdeps), plus fuse3 for the mount helper and fusermount3.

# The release the daemon reports with -v, so that package and binary agree.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/config/cfg.h version_line
     REGEX "kTovfsVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9][0-9.]*" TOVFS2_RELEASE "${version_line}")
if(NOT TOVFS2_RELEASE)
  message(FATAL_ERROR "no kTovfsVersion in src/config/cfg.h")
endif()

# tovfs2(1) from `tovfs2 -h` and the hand-written text: it lists the options the binary has.
set(TOVFS2_MAN ${CMAKE_BINARY_DIR}/man/tovfs2.1)
add_custom_command(OUTPUT ${TOVFS2_MAN} ${TOVFS2_MAN}.gz
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/gen-man.sh $<TARGET_FILE:tovfs2>
          ${CMAKE_SOURCE_DIR}/docs/tovfs2.1.in ${TOVFS2_MAN}
  DEPENDS tovfs2 ${CMAKE_SOURCE_DIR}/docs/tovfs2.1.in ${CMAKE_SOURCE_DIR}/scripts/gen-man.sh
          ${CMAKE_SOURCE_DIR}/scripts/help-options.awk
  COMMENT "Generating the man page tovfs2(1)")
add_custom_target(man ALL DEPENDS ${TOVFS2_MAN}.gz)

include(GNUInstallDirs)
install(TARGETS tovfs2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tovfs2)
install(FILES ${TOVFS2_MAN}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tovfs2)
install(FILES README.md docs/CONFIGURATION.md docs/LIMITATIONS.md docs/INSTALL.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tovfs2)
install(FILES docs/examples/fstab docs/examples/credentials docs/examples/hot_loading.conf
              docs/examples/mnt-data.mount
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tovfs2)
install(TARGETS tov-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovfs2)
set(CPACK_PACKAGE_VERSION ${TOVFS2_RELEASE})
set(CPACK_PACKAGE_CONTACT "tovfs2 maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL tovfs2 emulator)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOVFS2_PACKAGE_NAME tovfs2)
set(CPACK_DEBIAN_TOVFS2_PACKAGE_DEPENDS fuse3)
set(CPACK_DEBIAN_TOVFS2_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOVFS2_DESCRIPTION
    "mount a bucket of the TOV object store as a local directory\n\
tovfs2 is a FUSE filesystem for a bucket (or a key prefix of one) of the TOV object\n\
store: ordinary programs list, read, write, rename and delete objects as files.\n\
It mounts from the command line, from /etc/fstab (type fuse.tovfs2) or from a\n\
systemd mount unit, logs to a file or the system log, and can serve Prometheus\n\
metrics.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME tov-emulator)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
    "local server of the TOV object store protocol\n\
tov-emulator serves signed requests for flat and hierarchical buckets, ranged\n\
reads, appendable objects, multipart uploads and renames, in memory or in a\n\
directory, for trying tovfs2 and for tests, with a control interface for request\n\
counters, injected faults and rate limits.")
include(CPack)
