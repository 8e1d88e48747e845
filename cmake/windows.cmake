# What the Windows build adds to the core library: Windows' own libraries for sockets (Asio), the cipher
# library's and the HTTP client's system calls (CNG random bytes, the certificate store, Schannel), ACLs and
# the user's folders; static linking of the cross-built libcurl; Windows 10 as the oldest system.
target_compile_definitions(kivo_core PUBLIC CURL_STATICLIB _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
                                            WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
target_link_libraries(kivo_core PUBLIC ws2_32 mswsock crypt32 bcrypt secur32 advapi32 shell32 userenv
                                       iphlpapi normaliz wldap32)
# Beast's and Asio's templates make more sections than a plain COFF object holds.
target_compile_options(kivo_core PUBLIC -Wa,-mbig-obj)

# Beside each program, a launcher of the same name without ".exe" that runs it under Wine, so what starts
# build/<dir>/kivo-server (the end-to-end suites with KIVO_BUILD_DIR=build/windows) runs the Windows build
# unchanged. Wine's own prefix is kept apart from the user's, under the dependencies' cache; Unix paths given
# as arguments reach the program as paths on Wine's Z: drive, which is the whole file system.
function(kivo_write_wine_launchers)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${t}
         CONTENT "#!/bin/sh\n# Runs ${t}.exe under Wine (made by CMake).\n\
: \"\${WINEPREFIX:=${KIVO_WINDOWS_DEPS}/wineprefix}\"\n: \"\${WINEDEBUG:=-all}\"\n\
export WINEPREFIX WINEDEBUG\nexec ${CMAKE_CROSSCOMPILING_EMULATOR} \"$(dirname \"$0\")/${t}.exe\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kivo_write_wine_launchers)

# Unit tests left out of the Windows run, whose cases need the host: the fake cloud started as a Node child
# process (cloud_client, generate_soap), glibc's allocator statistics (memory_policy), ICU and Python to
# compare the built-in Unicode tables with (platform_text). The cases of other tests that need a POSIX
# system sit in foo_posix_test.cpp beside them, built where the POSIX forms are.
set(KIVO_UNIT_TESTS_NOT_ON_WINDOWS cloud_client_test.cpp generate_soap_test.cpp memory_policy_test.cpp
    platform_text_test.cpp)

# The packages: a zip that runs where it is unpacked (kivo-server.exe with share/kivo-corvana and the
# settings file etc/kivo-corvana/kivo-server.env beside it, so the packaged layout is found from the
# executable's directory) and a per-user MSI made by msitools'
# wixl from what `cmake --install` lays out.
set(KIVO_MSI_ROOT ${CMAKE_BINARY_DIR}/msi-root)
configure_file(${CMAKE_SOURCE_DIR}/resources/windows/kivo-server.wxs.in ${CMAKE_BINARY_DIR}/kivo-server.wxs @ONLY)
find_program(KIVO_WIXL wixl)
set(KIVO_PACKAGE_NAME kivo-corvana-server-${PROJECT_VERSION}-win64)
set(KIVO_ZIP_ROOT ${CMAKE_BINARY_DIR}/zip-root/${KIVO_PACKAGE_NAME})
set(KIVO_PACKAGED_FILES kivo-server.exe share/kivo-corvana/bridge.html share/kivo-corvana/socket.io.min.js
    etc/kivo-corvana/kivo-server.env)
set(KIVO_ZIP_COPIES)
foreach(f ${KIVO_PACKAGED_FILES})
  get_filename_component(d ${f} DIRECTORY)
  list(APPEND KIVO_ZIP_COPIES COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_ZIP_ROOT}/${d}
       COMMAND ${CMAKE_COMMAND} -E copy ${KIVO_MSI_ROOT}/${f} ${KIVO_ZIP_ROOT}/${f})
endforeach()
# What `cmake --install` lays out for the Linux packages' sake beyond these (a systemd unit, a desktop
# entry, the manual page) is left out of both packages.
add_custom_target(kivo-packages
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KIVO_MSI_ROOT} ${CMAKE_BINARY_DIR}/zip-root
          ${CMAKE_BINARY_DIR}/${KIVO_PACKAGE_NAME}.zip ${CMAKE_BINARY_DIR}/${KIVO_PACKAGE_NAME}.msi
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${KIVO_MSI_ROOT} --strip
  ${KIVO_ZIP_COPIES}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip-root
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${KIVO_PACKAGE_NAME}.zip --format=zip ${KIVO_PACKAGE_NAME}
  # wixl takes the files' sources relative to where it runs.
  COMMAND ${CMAKE_COMMAND} -E chdir ${KIVO_MSI_ROOT}
          ${KIVO_WIXL} -a x64 -o ${CMAKE_BINARY_DIR}/${KIVO_PACKAGE_NAME}.msi ${CMAKE_BINARY_DIR}/kivo-server.wxs
  DEPENDS kivo-server kivo-resources
  COMMENT "Making ${KIVO_PACKAGE_NAME}.zip and .msi")
