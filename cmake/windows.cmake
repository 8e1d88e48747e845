# What the Windows build adds to the core library: Windows' own libraries for sockets (Asio), the cipher
# library's and the HTTP client's system calls (CNG random bytes, the certificate store, Schannel), ACLs and
# the user's folders; static linking of the cross-built libcurl; Windows 10 as the oldest system.
target_compile_definitions(kivo_core PUBLIC CURL_STATICLIB _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
                                            WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
target_link_libraries(kivo_core PUBLIC ws2_32 mswsock crypt32 bcrypt secur32 advapi32 shell32 userenv
                                       iphlpapi normaliz wldap32)
# Beast's and Asio's templates make more sections than a plain COFF object holds.
target_compile_options(kivo_core PUBLIC -Wa,-mbig-obj)
