# The packages a gateway's installer takes: a Debian package for the build's architecture and, on
# the aarch64 build, a tarball of the plug-in and the host header. Configure time only.
set(CPACK_PACKAGE_NAME modbus-master-driver)
set(CPACK_PACKAGE_VENDOR "ModbusMasterDriver developers")
set(CPACK_PACKAGE_CONTACT "ModbusMasterDriver developers <modbus-master-driver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus RTU/TCP master plug-in for the data-acquisition host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

# The Debian architecture is the target's, not the build machine's: a cross build must not be
# labelled amd64.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(MBM_DEB_ARCH arm64)
  set(MBM_TARBALL_ARCH aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(MBM_DEB_ARCH amd64)
else()
  set(MBM_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
if(MBM_TARBALL_ARCH)
  list(APPEND CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME
    "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MBM_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The plug-in's own NEEDED entries: glibc 2.34 symbols, libstdc++ of GCC 12 (GLIBCXX_3.4.30),
# libgcc_s, libmodbus.so.5 and libtinyxml2.so.9. Written out rather than computed with
# dpkg-shlibdeps, which does not read cross-built objects without extra set-up.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libmodbus5 (>= 3.1.6), libtinyxml2-9 (>= 9.0.0)")

# Gateways get the plug-in without debug information; the build folder keeps the full one.
set(CPACK_STRIP_FILES TRUE)

include(CPack)
