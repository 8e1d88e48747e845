# Read by CPack once per package kind. The .tar.gz unpacks anywhere, so it gets no file that names the
# program's absolute path (install_system_files.cmake).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(ENV{KIVO_RELOCATABLE_PACKAGE} 1)
else()
  unset(ENV{KIVO_RELOCATABLE_PACKAGE})
endif()
