# The packages a gateway's installer takes: the runtime package (plug-in, mbm-host, documentation,
# examples), the -dev package (host header, pkg-config file, CMake package configuration) and, on
# the aarch64 build, one tarball of both. Configure time only; the version is the project's.
include(CMakePackageConfigHelpers)

set(MBM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/modbus-master-driver)
set(MBM_DEV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/modbus-master-driver-dev)
set(MBM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ModbusMasterDriver)
set(MBM_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(MBM_GENERATED_DIR ${PROJECT_BINARY_DIR}/packaging)

# Debian wants the changelog and the manual page compressed with gzip -9n (no name, no time
# stamp), so that the same sources give the same package bytes.
find_program(MBM_GZIP gzip REQUIRED)
function(mbm_gzip_install source destination component)
  get_filename_component(name ${source} NAME)
  set(compressed ${MBM_GENERATED_DIR}/${name}.gz)
  execute_process(COMMAND ${MBM_GZIP} -9nc ${source} OUTPUT_FILE ${compressed}
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component})
endfunction()

configure_file(${MBM_PACKAGING_DIR}/changelog.in ${MBM_GENERATED_DIR}/changelog @ONLY)
configure_file(${MBM_PACKAGING_DIR}/mbm-host.1.in ${MBM_GENERATED_DIR}/mbm-host.1 @ONLY)
configure_file(${MBM_PACKAGING_DIR}/modbus-master-driver.pc.in
               ${MBM_GENERATED_DIR}/modbus-master-driver.pc @ONLY)
# The CMake configuration finds its prefix from where it is installed, like the .pc file.
file(RELATIVE_PATH MBM_CONFIG_TO_PREFIX /prefix/${MBM_CMAKE_DIR} /prefix)
configure_file(${MBM_PACKAGING_DIR}/ModbusMasterDriverConfig.cmake.in
               ${MBM_GENERATED_DIR}/ModbusMasterDriverConfig.cmake @ONLY)
write_basic_package_version_file(${MBM_GENERATED_DIR}/ModbusMasterDriverConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion
                                 ARCH_INDEPENDENT)

foreach(doc_dir_component IN ITEMS "${MBM_DOC_DIR};runtime" "${MBM_DEV_DOC_DIR};dev")
  list(GET doc_dir_component 0 doc_dir)
  list(GET doc_dir_component 1 component)
  install(FILES ${MBM_PACKAGING_DIR}/copyright DESTINATION ${doc_dir} COMPONENT ${component})
  mbm_gzip_install(${MBM_GENERATED_DIR}/changelog ${doc_dir} ${component})
endforeach()
mbm_gzip_install(${MBM_GENERATED_DIR}/mbm-host.1 ${CMAKE_INSTALL_MANDIR}/man1 runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/gateway.md ${PROJECT_SOURCE_DIR}/docs/modbus-master.xsd
        DESTINATION ${MBM_DOC_DIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${MBM_DOC_DIR}/examples
        COMPONENT runtime FILES_MATCHING PATTERN "*.xml" PATTERN "*.txt" PATTERN "*.conf")
install(FILES ${MBM_GENERATED_DIR}/modbus-master-driver.pc
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig COMPONENT dev)
install(FILES ${MBM_GENERATED_DIR}/ModbusMasterDriverConfig.cmake
              ${MBM_GENERATED_DIR}/ModbusMasterDriverConfigVersion.cmake
        DESTINATION ${MBM_CMAKE_DIR} COMPONENT dev)

set(CPACK_PACKAGE_NAME modbus-master-driver)
set(CPACK_PACKAGE_VENDOR "the Modbus master driver authors")
set(CPACK_PACKAGE_CONTACT
    "the Modbus master driver authors <modbus-master-driver@users.noreply.github.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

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
# One .deb per component; the tarball holds both, for images not managed with dpkg.
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MBM_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/modbus-master-driver/modbus-master-driver")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME modbus-master-driver)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The plug-in's and the tool's NEEDED entries: glibc 2.34 symbols, libstdc++ of GCC 12
# (GLIBCXX_3.4.30), libgcc_s, libmodbus.so.5 and libtinyxml2.so.9. Written out rather than
# computed with dpkg-shlibdeps, which does not read cross-built objects without extra set-up.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libmodbus5 (>= 3.1.6), libtinyxml2-9 (>= 9.0.0)")
# Each description's first line is the synopsis (CPack would put CPACK_PACKAGE_DESCRIPTION_SUMMARY
# in front of it, so that stays unset); CPack indents the rest and turns the empty line into " .".
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Modbus RTU/TCP master plug-in for the data-acquisition host
libModbusMasterDriver.so is loaded by the data-acquisition host with dlopen.
It polls Modbus slaves over serial lines (RTU) and TCP, keeps up to 4000 tag
values with quality and timestamp, and carries the host's writes to the
slaves.

The package also holds mbm-host, the commissioning tool that drives the
plug-in as a host does (live table, writes, a strict configuration check and
a simulated slave), example configurations, an XML Schema of the
configuration and a gateway guide.")
# The plug-in is a shared object in the library folder: the dynamic linker's cache is refreshed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${MBM_PACKAGING_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME modbus-master-driver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "modbus-master-driver (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Modbus master plug-in: host header, pkg-config file, CMake package
The declarations a data-acquisition host is built against to load the Modbus
master plug-in: IDDriver.h (the driver interface and the ExternTagData tag
record), a pkg-config file (modbus-master-driver) and a CMake package
configuration (find_package(ModbusMasterDriver), imported target
ModbusMasterDriver::IDDriver).")

# Gateways get the plug-in and the tool without debug information; the build folder keeps it.
set(CPACK_STRIP_FILES TRUE)

include(CPack)
